// The generic provider: language-agnostic evidence from the scanned file
// list and cheap, cached reads of selected files: the project structure,
// test relations, textual path references, declared commands, policy rules
// and files of unrecognised type. Nothing found in a project is ever run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "project_context/evidence/provider.h"
#include "project_context/model.h"
#include "project_context/scanner.h"

namespace ravel::project_context::evidence::generic {

/// One declared command of a file's summary.
struct CachedDeclaration {
    std::string name;
    std::string command;
    std::optional<std::uint32_t> line;
    std::string_view kind;
    ClaimStatus status = ClaimStatus::Verified;
};

/// One imperative bullet of a policy file.
struct CachedPolicyRule {
    std::string text;
    std::uint32_t line = 0;
};

/// The bounded summary of one file's content, valid for one content hash.
struct CachedFileEvidence {
    std::string content_hash;
    std::vector<std::string> references;
    std::vector<CachedDeclaration> declarations;
    std::vector<CachedPolicyRule> policy_rules;
    std::optional<std::string> first_line;
    std::uint64_t retained_bytes = 0;
    bool references_truncated = false;
    bool policy_truncated = false;
    bool truncated = false;

    /// Nothing but the row's content hash.
    static CachedFileEvidence empty(storage::FileRow const& row);
    /// References, declarations, policy rules and first line of the text,
    /// every list bounded and the whole at most 65536 bytes of text.
    static CachedFileEvidence from_text(storage::FileRow const& row, std::string_view text);
};

/// Whether files of a classification are searched for path references
/// ("ci", "test", "docs", "source", "policy").
bool searches_references(std::string_view classification);
/// Whether a path is a workflow file under ".github/workflows/".
bool is_ci_workflow(std::string_view path);
/// Whether a file declares commands: Makefiles, Cargo and package manifests,
/// CI workflows and policy files.
bool is_declaration_source(std::string_view path);
/// Whether a rule forbids something ("never", "do not", "no", ...).
bool is_prohibition(std::string_view text);

/// Summaries of one workspace's files by path, bounded in entries and bytes.
class GenericContentCache {
public:
    static constexpr std::uint64_t kMaxEntryBytes = 65536;
    static constexpr std::size_t kMaxEntries = 2000;
    static constexpr std::uint64_t kMaxTotalBytes = 16777216;

    /// Stores the summary under the path; false when a bound refuses it.
    bool insert(std::string const& path, CachedFileEvidence evidence);
    /// A copy of the entry under the path when it was derived from that hash.
    std::optional<CachedFileEvidence> lookup(std::string const& path, std::string_view content_hash) const;
    /// Keeps only the entries the rows validate (same path, same hash).
    void retain_scan(std::vector<storage::FileRow> const& rows);
    void clear();
    std::uint64_t total_bytes() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, CachedFileEvidence> entries_;
    std::uint64_t total_bytes_ = 0;
};

/// The set of paths an incremental run was started for.
using PathSet = std::unordered_set<std::string>;

/// What one run accumulates; pushes are bounded run-wide.
struct Output {
    static constexpr std::uint64_t kMaxNodes = 8000;
    static constexpr std::uint64_t kMaxEdges = 16000;

    std::vector<EvidenceCandidate> candidates;
    std::vector<ProviderDiagnostic> diagnostics;
    std::uint64_t node_count = 0;
    std::uint64_t edge_count = 0;
    bool truncated = false;

    /// Appends the claim with the nodes and edges that fit the run's caps.
    void push(Claim claim, std::vector<Node> nodes, std::vector<Edge> edges);
};

/// Claim confidence tables by category, indexed by authority.
enum class ConfidenceTable { TestRelation, TextualReference, DeclaredCommand, PolicyRule, Unrecognized };
/// The table's value for the authority of a source type ("file", ...).
float confidence_for(ConfidenceTable table, std::string_view source_type);

/// The state of one run, shared by its phases.
class Context {
public:
    Context(EvidenceRequest const& request, std::vector<storage::FileRow> const& rows,
            std::shared_ptr<GenericContentCache> cache, std::shared_ptr<PathSet const> changed_paths,
            std::chrono::steady_clock::time_point started, std::chrono::milliseconds budget);

    Node typed_node(NodeKind kind, std::string_view key, std::string_view label, float confidence,
                    std::optional<std::string> path, std::string_view source_fingerprint) const;
    EvidenceRef evidence_ref(std::string_view path, std::optional<std::uint32_t> line, std::string_view content_hash,
                             std::string_view source_type) const;
    Claim claim(ClaimType type, std::string_view text, bool negative, float confidence,
                std::vector<std::string> paths, ClaimStatus status, std::vector<EvidenceRef> refs,
                std::string_view source_fingerprint) const;
    /// Evidence references of the first limit paths, with their rows' hashes.
    std::vector<EvidenceRef> refs_for(std::vector<std::string> const& paths, std::size_t limit,
                                      std::string_view source_type) const;
    /// The summary of a row: cached for its hash, or read and derived.
    std::optional<CachedFileEvidence> content(storage::FileRow const& row);
    /// The path a reference text names among the indexed paths.
    std::optional<std::string> resolve_reference(std::string_view reference, std::string_view directory,
                                                 std::string_view own_path) const;
    bool deadline_passed() const;

    /// Directory tree, file and typed nodes, and the structure claims.
    void structure(Output& out, IsCancelled const& cancelled) const;
    /// Test files paired with their same-stem sources.
    void test_relations(Output& out) const;
    /// Textual path references resolved into dependency edges.
    void references(Output& out, IsCancelled const& cancelled);
    /// Declared commands as build targets and verification claims.
    void declared_commands(Output& out);
    /// Policy rules as constraint claims.
    void policy_rules(Output& out);
    /// Files of unrecognised type, per extension and per interpreter.
    void generic_text_evidence(Output& out);

    Scope scope;
    std::string workspace_root;
    std::filesystem::path canonical_root;  ///< files are read only inside it
    std::string workspace_key;
    std::string workspace_name;
    std::chrono::steady_clock::time_point started;
    std::chrono::milliseconds budget;
    std::vector<storage::FileRow> const& rows;
    std::unordered_map<std::string, storage::FileRow const*> rows_by_path;
    std::shared_ptr<GenericContentCache> cache;
    std::shared_ptr<PathSet const> changed_paths;
    bool cache_incomplete = false;
    bool cache_limit_reached = false;
};

/// The non-empty "/"-separated segments of a text.
std::vector<std::string_view> segments(std::string_view text);
/// "foo" of "a/foo.test.ts"; the whole name when it starts with a dot.
std::string file_stem(std::string_view path);
/// The source stem a test file is named after ("test_parser" -> "parser").
std::optional<std::string> source_stem_for_test(std::string_view path);
/// Directory steps between the directories of two paths.
std::size_t path_distance(std::string_view a, std::string_view b);
/// The reference joined onto the directory; none above the root or empty.
std::optional<std::string> join_relative(std::string_view base, std::string_view reference);

/// The phases of one run over a scan, within the budget.
ProviderResult collect_from_scan_started(EvidenceRequest const& request, scanner::ScanOutcome const& scan,
                                         std::shared_ptr<GenericContentCache> cache,
                                         std::shared_ptr<PathSet const> changed_paths, IsCancelled const& cancelled,
                                         std::chrono::steady_clock::time_point started,
                                         std::chrono::milliseconds budget);
/// Scans the workspace itself (default settings, 25000 files) with a fresh
/// cache and runs the phases.
ProviderResult collect_blocking(EvidenceRequest const& request, IsCancelled const& cancelled);

/// The stand-alone generic provider: its own scan, a fresh cache per run.
class GenericProvider final : public FileEvidenceProvider {
public:
    ProviderResult collect(EvidenceRequest const& request, IsCancelled const& cancelled) const override;
    std::string_view provider_id() const override { return "generic"; }
    CapabilityLevel capability() const override { return CapabilityLevel::Generic; }
    std::expected<void, std::string> supports(ProjectDescriptor const& descriptor) const override;
    std::string_view provider_version() const override { return "1"; }
    ProviderResult failed_join(std::string const& error) const override;
};

/// The generic provider of the runtime's runs: the run's scan and the
/// workspace's content cache, and in incremental runs the changed paths.
class PreparedGenericProvider final : public FileEvidenceProvider {
public:
    static std::shared_ptr<PreparedGenericProvider> with_cache(scanner::ScanOutcome scan,
                                                               std::shared_ptr<GenericContentCache> cache);
    static std::shared_ptr<PreparedGenericProvider> incremental(scanner::ScanOutcome scan,
                                                                std::shared_ptr<GenericContentCache> cache,
                                                                std::vector<std::string> const& changed);

    ProviderResult collect(EvidenceRequest const& request, IsCancelled const& cancelled) const override;
    std::string_view provider_id() const override { return "generic"; }
    CapabilityLevel capability() const override { return CapabilityLevel::Generic; }
    std::expected<void, std::string> supports(ProjectDescriptor const& descriptor) const override;
    std::string_view provider_version() const override { return "1"; }
    ProviderResult failed_join(std::string const& error) const override;

private:
    std::shared_ptr<scanner::ScanOutcome const> scan_;
    std::shared_ptr<GenericContentCache> cache_;
    std::shared_ptr<PathSet const> changed_paths_;
};

}  // namespace ravel::project_context::evidence::generic
