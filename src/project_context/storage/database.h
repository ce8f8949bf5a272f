// PcDatabase: one open project store (a SQLite file of its own with the
// project-context schema), its metadata and maintenance, and every read and
// write of the store: claims and their search, the graph, provider
// snapshots, invalidation, the file index and path search, observations,
// recipes and runtime proofs, and the bookkeeping of compilations, citations
// and usage. One connection behind one mutex; every operation takes it.
//
// A store is one SQLite file per project under
// "project-context/v1/{projectKey}/" (store.h), in WAL mode with a busy
// timeout of kBusyTimeoutMs: 23 tables, 6 FTS5 tables and 52 indexes with
// their migrations, and pc_meta (the schema version, the stamped project key
// and the index generation, raised in one statement). Its SQLite files are
// reached through the folder held (storage's held_folder, shared by every
// connection to a file in it under kStoreLogTag).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/dir_handle.h"
#include "project_context/model.h"
#include "project_context/status_records.h"
#include "project_context/verification_version.h"
#include "storage/sqlite.h"

namespace ravel::project_context::storage {

/// The outcome of a store operation that reports its failure.
template <class T>
using PcResult = std::expected<T, ProjectContextError>;

/// The schema version this store writes.
inline constexpr std::uint32_t kSchemaVersion = 4;
/// The busy timeout of every store connection.
inline constexpr int kBusyTimeoutMs = 5000;
/// The tag of what the store's folders log of the files SQLite makes there.
inline constexpr std::string_view kStoreLogTag = "[project-context]";

/// The error of a SQLite failure: Corrupt when the text names a malformed
/// image, a file that is not a database or database corruption, else Storage.
ProjectContextError sqlite_error(sqlite::Error const& error);

/// A list of texts as one compact JSON array of strings ("[]" when empty).
std::string encode_list(std::vector<std::string> const& items);
/// The list of a stored text: a JSON array of strings as such, anything else
/// split at "," and line feeds (trimmed, empty pieces dropped).
std::vector<std::string> decode_list(std::string_view text);
/// The text as a JSON string literal, quotes included, for whole-element
/// LIKE lookups in list columns.
std::string json_fragment(std::string_view text);

/// The FTS5 prefix query of path search: up to 16 words of 2 bytes or more,
/// each quoted with the prefix marker, joined by " OR "; none without words.
std::optional<std::string> fts_prefix_query(std::vector<std::string> const& terms);
/// The FTS5 match text of claim search: up to 16 quoted words joined by
/// " OR "; none without words.
std::optional<std::string> fts_query(std::string_view query);

/// One file as the scanner saw it.
struct FileRow {
    std::string path;
    std::string content_hash;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    std::string git_status;
    bool is_untracked = false;
    std::string classification;
    std::uint32_t line_count = 0;
};

/// Size, modification time and content fingerprint of an indexed file.
struct FileMetadata {
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    std::string content_hash;

    bool operator==(FileMetadata const&) const = default;
};

/// The list columns of claims that claims_by_list_column can look in.
enum class ListColumn : std::uint8_t { Paths, Symbols };

/// The nodes (ascending id) and edges (discovery order) of a neighbour read.
struct Neighborhood {
    std::vector<Node> nodes;
    std::vector<Edge> edges;
};

/// One verification recipe as read from its row.
struct VerificationRecipe {
    std::string id;
    std::string label;
    std::vector<std::string> commands;
    std::string kind;
    std::string proves;
    std::string does_not_prove;
    Scope scope;
    std::string source_fingerprint;

    bool operator==(VerificationRecipe const&) const = default;
};

/// One runtime proof of a verification command or check.
struct RuntimeProof {
    std::string id;
    std::string command_or_check;
    std::string outcome;  ///< "passed", "failed" or "unavailable"
    std::string scope;
    std::optional<std::string> evidence_ref;
    std::string session_id;
    std::string recorded_at;
    bool verified = false;

    bool operator==(RuntimeProof const&) const = default;
};

/// One open project store.
class PcDatabase {
public:
    /// Opens (creating) the file in its parent folder, which must stand, and
    /// applies the connection settings, the schema and the migrations. The parent is
    /// opened as the caller names it, and the file in it as open_in opens it.
    static PcResult<std::shared_ptr<PcDatabase>> open(std::filesystem::path const& path);
    /// As open; transient is set when the failure was another connection's
    /// lock held past the busy timeout rather than damage.
    static PcResult<std::shared_ptr<PcDatabase>> open_checked(std::filesystem::path const& path, bool& transient);
    /// The store file name of the held folder, opened (a missing one made
    /// exclusively, 0600) and prepared as open prepares it. The file and its
    /// companions ("-wal", "-shm", "-journal") are reached only through the
    /// folder held, never through a link. A stranger at the file's name (a
    /// link, another user's file, a pipe, a folder) is left as it is and the
    /// open fails with the io kind, naming it; one at a companion's name is
    /// moved aside whole and named in the log. A file with another name too
    /// (a hard-link copy of the data folder) is the store: taken into a file
    /// of its own before it is written, as the main database is
    /// (storage::own_database_file), the other name keeping its file.
    static PcResult<std::shared_ptr<PcDatabase>> open_in(std::shared_ptr<DirHandle const> const& folder,
                                                         std::string_view name, bool& transient);

    PcDatabase(PcDatabase const&) = delete;
    PcDatabase& operator=(PcDatabase const&) = delete;

    std::filesystem::path const& path() const { return path_; }
    /// The folder the file was opened in, held; none for a store in memory.
    std::shared_ptr<DirHandle const> const& folder() const { return folder_; }

    // ---- metadata and maintenance ------------------------------------------

    /// The stored schema version; 0 when absent or unreadable.
    std::uint32_t schema_version();
    PcResult<void> stamp_project_key(std::string_view project_key);
    std::optional<std::string> stamped_project_key();
    /// "PRAGMA integrity_check" says "ok" and all 29 tables exist.
    bool integrity_ok();
    /// As integrity_ok, but tells a busy file (transient) from damage.
    enum class Integrity : std::uint8_t { Ok, Damaged, Busy };
    Integrity integrity_status();
    /// Copies the write-ahead log into the file and truncates it.
    void checkpoint();
    /// Bytes of the file and its "-wal" and "-shm" companions (0 in memory).
    std::uint64_t disk_bytes() const;
    /// The index generation; 0 when absent or unreadable.
    std::int64_t index_generation();
    /// Raises the index generation by one in a single statement (held at the
    /// signed 64-bit maximum) and returns the value written.
    std::int64_t bump_index_generation();

    // ---- observations ------------------------------------------------------

    /// Inserts one observation into pc_observations; an existing id is kept.
    PcResult<void> insert_observation(AgentObservation const& observation);

    // ---- file index and path search ----------------------------------------

    PcResult<std::size_t> upsert_files(std::string_view project_key, std::string_view workspace_key,
                                       std::vector<FileRow> const& rows);
    PcResult<std::size_t> delete_files(std::string_view project_key, std::string_view workspace_key,
                                       std::vector<std::string> const& paths);
    std::map<std::string, std::string> file_fingerprints(std::string_view project_key, std::string_view workspace_key);
    std::map<std::string, FileMetadata> file_metadata_fingerprints(std::string_view project_key,
                                                                   std::string_view workspace_key);
    /// (indexed files, live claims) of the workspace and the project-wide rows.
    std::pair<std::uint32_t, std::uint32_t> status_counts(std::string_view project_key,
                                                          std::string_view workspace_key);
    std::vector<std::string> search_paths_fts(std::string_view project_key, std::string_view workspace_key,
                                              std::vector<std::string> const& terms, std::uint64_t limit);
    std::vector<std::string> co_changed_paths(std::string_view project_key, std::vector<std::string> const& seeds,
                                              std::uint64_t limit);

    // ---- graph -------------------------------------------------------------

    PcResult<std::size_t> upsert_nodes(std::vector<Node> const& nodes);
    static PcResult<std::size_t> upsert_nodes_tx(sqlite::Connection& conn, std::vector<Node> const& nodes);
    PcResult<std::size_t> upsert_edges(std::vector<Edge> const& edges);
    static PcResult<std::size_t> upsert_edges_tx(sqlite::Connection& conn, std::vector<Edge> const& edges);
    /// Breadth-first walk over the stored edges around the seeds (depth at
    /// most 3, limit 1..500), then the reached nodes.
    Neighborhood neighbors(std::string_view project_key, std::string_view workspace_key,
                           std::vector<std::string> const& seeds, std::uint8_t depth, std::uint64_t limit);

    // ---- claims ------------------------------------------------------------

    PcResult<std::size_t> upsert_claims(std::vector<Claim> const& claims);
    static PcResult<std::size_t> upsert_claims_tx(sqlite::Connection& conn, std::vector<Claim> const& claims);
    std::vector<Claim> claims_for_project(std::string_view project_key, std::string_view workspace_key,
                                          std::uint64_t limit);
    std::vector<Claim> landmines(std::string_view project_key, std::string_view workspace_key, std::uint64_t limit);
    std::vector<Claim> claims_by_list_column(ListColumn column, std::string_view project_key,
                                             std::string_view workspace_key, std::vector<std::string> const& values,
                                             std::uint64_t limit);
    std::vector<Claim> search_claims_fts(std::string_view project_key, std::string_view workspace_key,
                                         std::string_view query, std::uint64_t limit);
    /// Attaches to each claim its evidence references (ascending id).
    std::vector<Claim> hydrate(std::vector<Claim> claims);
    /// Invalidates the active claims citing any of the paths, one
    /// pc_invalidations row each; the count.
    PcResult<std::size_t> invalidate_claims_for_paths(std::string_view project_key, std::string_view workspace_key,
                                                      std::vector<std::string> const& paths);
    /// Makes the store hold exactly one snapshot-style source's latest output;
    /// the number of claims invalidated and graph rows deleted.
    PcResult<std::size_t> replace_provider_snapshot(std::string_view project_key, std::string_view workspace_key,
                                                    std::string_view source_id,
                                                    std::vector<std::string> const& claim_ids,
                                                    std::vector<Claim> const& claims, std::vector<Node> const& nodes,
                                                    std::vector<Edge> const& edges);

    // ---- recipes and proofs ------------------------------------------------

    std::vector<VerificationRecipe> verification_recipes(std::string_view project_key, std::string_view workspace_key,
                                                         std::vector<std::string> const& paths, std::uint64_t limit);
    PcResult<void> insert_runtime_proof_exact(RuntimeProof const& proof, std::string_view project_key,
                                              std::string_view workspace_key, VerificationVersion const& version);
    std::vector<RuntimeProof> verified_runtime_proofs_for_repository_version(std::string_view project_key,
                                                                             std::string_view workspace_key,
                                                                             VerificationVersion const& version,
                                                                             std::uint64_t limit);

    // ---- bookkeeping -------------------------------------------------------

    PcResult<void> record_compilation(std::string_view project_key, std::string_view workspace_key,
                                      CompilationRecord const& record);
    PcResult<void> record_automatic_delivery(std::string_view project_key, std::string_view workspace_key,
                                             std::uint64_t injected_chars);
    PcResult<std::size_t> record_packet_citations(std::string_view project_key, std::string_view workspace_key,
                                                  std::string_view compilation_id,
                                                  std::vector<Citation> const& citations);
    PcResult<std::size_t> record_observed_citation_usage(std::string_view project_key, std::string_view workspace_key,
                                                         std::string_view compilation_id,
                                                         std::vector<std::string> const& evidence_ids);
    PcResult<std::size_t> record_session_metrics(std::string_view project_key, std::string_view workspace_key,
                                                 SessionMetrics const& metrics);
    PcResult<bool> try_reserve_ai_tokens(std::string_view project_key, std::string_view workspace_key,
                                         std::uint32_t tokens, std::uint32_t daily_limit);
    PcResult<void> refund_ai_tokens(std::string_view project_key, std::string_view workspace_key,
                                    std::uint32_t tokens);
    UsageStats usage_30d(std::string_view project_key);
    std::vector<JobRecord> recent_jobs(std::string_view project_key, std::uint64_t limit);
    PcResult<std::size_t> prune_expired(std::uint32_t retention_days);

private:
    PcDatabase(std::filesystem::path path, std::shared_ptr<DirHandle const> folder, sqlite::Connection conn)
        : path_(std::move(path)), folder_(std::move(folder)), conn_(std::move(conn)) {}

    std::filesystem::path path_;
    std::shared_ptr<DirHandle const> folder_;  // the file's folder, held while the connection uses it
    std::mutex mutex_;
    sqlite::Connection conn_;  // guarded by mutex_; closed before folder_ is let go
};

/// Keeps every workspace item and each project-wide item whose shadow key no
/// workspace item of the list has; order kept.
template <class T, class IsWorkspace, class ShadowKey>
std::vector<T> apply_overlay_precedence(std::vector<T> items, IsWorkspace is_workspace, ShadowKey shadow_key) {
    std::unordered_set<std::string> keys;
    for (auto const& item : items)
        if (is_workspace(item)) keys.insert(shadow_key(item));
    if (keys.empty()) return items;
    std::vector<T> kept;
    kept.reserve(items.size());
    for (auto& item : items)
        if (is_workspace(item) || !keys.contains(shadow_key(item))) kept.push_back(std::move(item));
    return kept;
}

/// Type, negative flag, sorted paths and sorted symbols joined by NUL.
std::string claim_shadow_key(Claim const& claim);
/// The claims that survive the workspace overlay.
std::vector<Claim> overlay_claims(std::vector<Claim> claims);
/// Kind, label and sorted paths joined by NUL.
std::string recipe_shadow_key(VerificationRecipe const& recipe);
/// The recipes that survive the workspace overlay.
std::vector<VerificationRecipe> overlay_recipes(std::vector<VerificationRecipe> recipes);
/// One claim row of the 20-column claim list (evidence left empty).
sqlite::Result<Claim> claim_from_row(sqlite::Statement const& stmt);

}  // namespace ravel::project_context::storage
