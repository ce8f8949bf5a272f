#include "preflight/store/capability_status_store.h"

#include <fmt/format.h>

#include "core/time_format.h"
#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel::preflight::status_store {

namespace {

constexpr char const* kColumns =
    "project_id, capability_id, catalog_ref, state, last_checked, last_message, last_error, detection_source, "
    "user_acknowledged_optional_skip";

constexpr char const* kUpsert =
    "INSERT INTO preflight_capabilities (id, project_id, capability_id, catalog_ref, state, last_checked, "
    "last_message, last_error, detection_source, user_acknowledged_optional_skip, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11) "
    "ON CONFLICT(id) DO UPDATE SET catalog_ref = excluded.catalog_ref, state = excluded.state, "
    "last_checked = excluded.last_checked, last_message = excluded.last_message, last_error = excluded.last_error, "
    "detection_source = excluded.detection_source, "
    "user_acknowledged_optional_skip = excluded.user_acknowledged_optional_skip, updated_at = excluded.updated_at";

// The row key: the two ids joined by ":".
std::string row_id(std::string_view project_id, std::string_view capability_id) {
    return fmt::format("{}:{}", project_id, capability_id);
}

sqlite::Result<CapabilityStatus> read_status(sqlite::Statement const& s) {
    CapabilityStatus out;
    out.project_id = TRY(storage::read_text(s, 0));
    out.capability_id = TRY(storage::read_text(s, 1));
    out.catalog_ref = TRY(storage::read_optional_text(s, 2));
    out.state = state_from_str(TRY(storage::read_text(s, 3))).value_or(CapabilityState::Unknown);
    out.last_checked = TRY(storage::read_i64(s, 4));
    out.message = TRY(storage::read_optional_text(s, 5));
    out.error = TRY(storage::read_optional_text(s, 6));
    out.detection_source = TRY(storage::read_optional_text(s, 7));
    out.user_acknowledged_optional_skip = TRY(storage::read_flag_i64(s, 8));
    return out;
}

}  // namespace

Result<std::vector<CapabilityStatus>> list_for_project(Database& db, std::string_view project_id) {
    auto guard = TRY(db.lock());
    return storage::list_rows<CapabilityStatus>(
        guard.conn(),
        fmt::format("SELECT {} FROM preflight_capabilities WHERE project_id = ?1 ORDER BY capability_id", kColumns),
        read_status, project_id);
}

Result<std::optional<CapabilityStatus>> get(Database& db, std::string_view project_id,
                                            std::string_view capability_id) {
    auto guard = TRY(db.lock());
    return storage::worded(
        storage::query_optional<CapabilityStatus>(
            guard.conn(), fmt::format("SELECT {} FROM preflight_capabilities WHERE id = ?1", kColumns), read_status,
            row_id(project_id, capability_id)),
        "Get preflight capability failed");
}

Result<void> upsert(Database& db, CapabilityStatus const& status) {
    auto guard = TRY(db.lock());
    std::int64_t const now = unix_millis();
    return storage::worded_done(
        storage::exec_statement(guard.conn(), kUpsert, row_id(status.project_id, status.capability_id),
                                status.project_id, status.capability_id, status.catalog_ref,
                                std::string(state_text(status.state)), status.last_checked, status.message,
                                status.error, status.detection_source, status.user_acknowledged_optional_skip, now),
        "Upsert preflight capability failed");
}

}  // namespace ravel::preflight::status_store
