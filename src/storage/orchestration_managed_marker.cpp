/*
 * Looks up the orchestration marker of one session by its id, telling a missing marker (no value)
 * from a failed lock or read (an error text).
 */
#include "storage/orchestration_managed_marker.h"

#include "core/text.h"

namespace ravel {

std::expected<std::optional<OrchestrationManagedSessionMarker>, std::string> get_orchestration_managed_session_marker(
    Database& db, std::string_view session_id) {
    if (trim(session_id).empty()) return std::nullopt;
    auto guard = db.lock();
    if (!guard) return std::unexpected(std::string("Lock managed session marker failed: poisoned mutex"));
    // The lambda lets TRY return plain SQLite errors, which get their common prefix in one place
    // below.
    auto read = [&]() -> sqlite::Result<std::optional<OrchestrationManagedSessionMarker>> {
        // The statement yields settled as 0 or 1 from whether settled_at is set, so the time
        // itself is not read.
        auto stmt = TRY(guard->conn().prepare_cached(
            "SELECT session_id, run_id, step_id, purpose, attempt, settled_at IS NOT NULL "
            "FROM orchestration_managed_sessions WHERE session_id = ?1"));
        TRY_VOID(stmt.bind(1, session_id));
        if (!TRY(stmt.step())) return std::nullopt;
        OrchestrationManagedSessionMarker marker;
        marker.session_id = stmt.column_text(0);
        marker.run_id = stmt.column_text(1);
        marker.step_id = stmt.column_text(2);
        marker.purpose = stmt.column_text(3);
        marker.attempt = stmt.column_int64(4);
        marker.settled = stmt.column_int64(5) != 0;
        return marker;
    };
    auto marker = read();
    if (!marker) return std::unexpected("Read managed session marker failed: " + marker.error().message);
    return *marker;
}

}  // namespace ravel
