// The recall index in the main database: registered vaults, and each note of
// a vault with its source paths, commits, tags, body links and full-text row.
// Every operation locks the shared connection for its own statements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "recall/vault/recall_error.h"

namespace ravel {
class Database;
}

namespace ravel::recall {
class Vault;
struct Note;
}  // namespace ravel::recall

namespace ravel::recall::index {

/// The index status of a project's own vault (JSON keys in snake_case).
struct IndexStatus {
    std::int64_t vault_id = 0;
    std::string project_path;
    std::string vault_path;
    bool is_meta = false;
    std::int64_t note_count = 0;
    std::optional<std::string> last_indexed_at;
    bool operator==(IndexStatus const&) const = default;
};

/// What indexing one note did; each case carries the note's row id.
struct IngestOutcome {
    enum class Kind { Inserted, Unchanged, Updated };
    Kind kind = Kind::Inserted;
    std::int64_t row_id = 0;
    bool operator==(IngestOutcome const&) const = default;
};

/// The result of re-indexing a vault.
struct ReindexReport {
    std::int64_t vault_id = 0;
    std::size_t notes_indexed = 0;
    std::size_t partial_parses = 0;  ///< notes parsed with fallbacks
};

/// The vault row of a project and flag, if registered.
RecallResult<std::optional<std::int64_t>> lookup_vault(Database& db, std::string_view project_path, bool is_meta);
/// The vault row's id, inserted when missing (a row keeps the vault path it
/// was first registered with). Two callers registering one project at once
/// both get the one row.
RecallResult<std::int64_t> ensure_vault_row(Database& db, std::string_view project_path,
                                            std::filesystem::path const& vault_path, bool is_meta);
/// The status of the project's own vault; none until it is registered (or
/// when its row cannot be read). Only a failed note count is an error.
RecallResult<std::optional<IndexStatus>> status_for_project(Database& db, std::string_view project_path);
/// Stamps the vault's last complete re-index with the current time.
RecallResult<void> touch_last_indexed_at(Database& db, std::int64_t vault_id);

/// Indexes one note of a vault by its body hash: an unchanged body only
/// refreshes the file path; a changed one rewrites the row and every child row.
RecallResult<IngestOutcome> ingest_note(Database& db, std::int64_t vault_id, Note const& note,
                                        std::filesystem::path const& file_path);
/// Empties the vault's index and indexes every note file again, in listing
/// order; stops at the first note that cannot be read or indexed. Every note
/// is read first, and the index is emptied and refilled in one transaction,
/// so a crash leaves the old index whole.
RecallResult<ReindexReport> reindex_vault(Database& db, std::int64_t vault_id, Vault const& vault);

}  // namespace ravel::recall::index
