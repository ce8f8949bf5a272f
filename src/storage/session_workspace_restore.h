// Writing a session's workspace binding back exactly as it was before a
// transition (the undo of a Team lead's promotion).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/database.h"

namespace ravel {

/// Sets the row's isolation, worktree path, branch and base tree to exactly
/// the given values (absent ones become NULL). Exactly one row must match,
/// else "Restore session workspace failed: session {} was not found"; a
/// database error is "Restore session workspace failed: {}".
Result<void> restore_session_workspace_exact(Database& db, std::string_view session_id, std::string_view isolation,
                                             std::optional<std::string> const& worktree_path,
                                             std::optional<std::string> const& branch,
                                             std::optional<std::string> const& base_tree_sha);

}  // namespace ravel
