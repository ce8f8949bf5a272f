// Read queries over the recall index: backlinks, a vault's top landmines,
// full-text search and source-path overlap. Archived notes never appear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recall/vault/recall_error.h"

namespace ravel {
class Database;
}

namespace ravel::recall::index {

/// One indexed note as the queries return it (JSON keys in snake_case).
struct IndexedNote {
    std::int64_t row_id = 0;
    std::int64_t vault_id = 0;
    std::string note_id;
    std::string note_type;
    std::string title;
    std::string status;
    std::string trust;
    std::optional<std::string> severity;
    std::string last_verified;
    std::string file_path;
    bool operator==(IndexedNote const&) const = default;
};

/// Notes holding a link to the note row, by title.
RecallResult<std::vector<IndexedNote>> backlinks_of(Database& db, std::int64_t row_id);
/// The vault's landmines in landmine order: "recurring" first, then by
/// trust (high, medium, inferred, seeded, low, anything else), then most
/// recently verified.
RecallResult<std::vector<IndexedNote>> top_landmines(Database& db, std::int64_t vault_id, std::int64_t limit);
/// Notes whose title or body match an FTS5 expression, best first; an
/// expression the engine rejects answers an empty list.
RecallResult<std::vector<IndexedNote>> search_notes_fts(Database& db, std::int64_t vault_id, std::string_view query,
                                                        std::int64_t limit);
/// Distinct notes with a source path equal to one of paths, in landmine order.
RecallResult<std::vector<IndexedNote>> notes_by_path_overlap(Database& db, std::int64_t vault_id,
                                                             std::vector<std::string> const& paths,
                                                             std::int64_t limit);

}  // namespace ravel::recall::index
