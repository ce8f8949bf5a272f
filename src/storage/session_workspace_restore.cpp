/*
 * Puts a session row's four workspace columns back with a single UPDATE under the database lock,
 * so they change together or not at all; both ways of failing share one message prefix.
 */
#include "storage/session_workspace_restore.h"

#include <fmt/format.h>

#include "storage/statements.h"

namespace ravel {

Result<void> restore_session_workspace_exact(Database& db, std::string_view session_id, std::string_view isolation,
                                             std::optional<std::string> const& worktree_path,
                                             std::optional<std::string> const& branch,
                                             std::optional<std::string> const& base_tree_sha) {
    constexpr std::string_view operation = "Restore session workspace failed";
    auto guard = TRY(db.lock());
    auto changed = storage::exec_statement(
        guard.conn(),
        "UPDATE sessions SET isolation = ?2, worktree_path = ?3, branch = ?4, base_tree_sha = ?5 WHERE id = ?1",
        session_id, isolation, worktree_path, branch, base_tree_sha);
    if (!changed) return std::unexpected(db_error(operation, changed.error()));
    // SQLite counts matched rows even when the new values equal the old ones, so 0 here means the
    // id has no row.
    if (*changed != 1)
        return std::unexpected(AppError::database(fmt::format("{}: session {} was not found", operation, session_id)));
    return {};
}

}  // namespace ravel
