// The file-by-file diff of one changelog entry: its base tree against its
// immutable snapshot tree, in the project's repository.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "worktree/worktree_diff.h"

namespace ravel {
class Database;
}

namespace ravel::changelog {

/// The diff of the entry with this id in this session; the empty diff when
/// the entry lacks either tree; the storage error's text when it cannot be
/// read (another session's entry included).
std::expected<worktree::WorktreeDiff, std::string> changelog_turn_diff(Database& db, std::string_view session_id,
                                                                      std::string_view entry_id,
                                                                      std::string_view project_path);

}  // namespace ravel::changelog
