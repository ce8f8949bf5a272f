// The landmine block placed in front of a session plan repair request: the
// landmine notes indexed on the paths the spec names, each with an excerpt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "recall/index/query.h"
#include "recall/vault/recall_error.h"

namespace ravel {
class Database;
}

namespace ravel::recall::spec {

/// The block for the paths; empty when no landmine covers them.
RecallResult<std::string> render_landmine_block(Database& db, std::string_view project_path,
                                                std::vector<std::string> const& paths);
/// The heading and one "- [[id]] — title" line per note.
std::string render_titles_only(std::vector<index::IndexedNote> const& notes);

}  // namespace ravel::recall::spec
