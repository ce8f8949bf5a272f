/*
 * Looks a session id up in three orchestration tables with one query under the database lock, and
 * turns a poisoned lock or a failed query into prefixed error text.
 */
#include "storage/orchestration_ownership.h"

#include "core/text.h"

namespace ravel {

std::expected<bool, std::string> is_orchestration_managed_session_id(Database& db, std::string_view session_id) {
    if (trim(session_id).empty()) return false;
    auto guard = db.lock();
    if (!guard) return std::unexpected(std::string("Lock managed session lookup failed: poisoned mutex"));
    auto read = [&]() -> sqlite::Result<bool> {
        auto stmt = TRY(guard->conn().prepare(
            "SELECT EXISTS(SELECT 1 FROM orchestration_managed_sessions WHERE session_id = ?1) "
            "OR EXISTS(SELECT 1 FROM orchestration_step_attempts WHERE session_id = ?1) "
            "OR EXISTS(SELECT 1 FROM orchestration_review_executions WHERE session_id = ?1)"));
        TRY_VOID(stmt.bind(1, session_id));
        // A bare SELECT of EXISTS terms yields one row, so this branch covers just a statement
        // that ends without one.
        if (!TRY(stmt.step())) return false;
        return stmt.column_int64(0) != 0;
    };
    auto owned = read();
    if (!owned) return std::unexpected("Read managed session lookup failed: " + owned.error().message);
    return *owned;
}

}  // namespace ravel
