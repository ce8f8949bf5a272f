// The recall section of the spec writer's project brief: the vault's
// MANIFEST.md, the notes indexed on the paths the brief names and the
// meta-vault notes they link to, within a byte budget that never drops a
// landmine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recall/index/query.h"
#include "recall/vault/recall_error.h"

namespace ravel {
class Database;
}

namespace ravel::recall {
class Vault;
}

namespace ravel::recall::spec {

/// One candidate note, and whether a meta-vault link reached it.
struct Entry {
    index::IndexedNote note;
    bool via_meta = false;
};

/// The trimmed, non-empty paths without repeats, in first-seen order.
std::vector<std::string> relevant_paths(std::vector<std::string> const& paths);
/// The context with the section appended after one blank line (unchanged
/// when there is no section).
RecallResult<std::string> append_section(Database& db, std::string_view project_path, std::string context,
                                         std::vector<std::string> const& paths);
/// The section within budget bytes; empty when there is none.
RecallResult<std::string> assemble(Database& db, std::string_view project_path, std::vector<std::string> const& paths,
                                   std::size_t budget);
/// The meta-vault notes the given notes link to.
RecallResult<std::vector<index::IndexedNote>> load_meta_links(Database& db,
                                                              std::vector<index::IndexedNote> const& notes);
/// The section text for exactly these entries.
std::string render(std::optional<std::string> const& manifest, std::vector<Entry> const& entries, Vault const& vault);

/// The keep-priorities of an entry: higher is more worth keeping.
unsigned drop_priority(Entry const& entry);
unsigned type_drop_priority(Entry const& entry);

}  // namespace ravel::recall::spec
