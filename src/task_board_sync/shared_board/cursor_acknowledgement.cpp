/*
 * Tells the service how far this device has applied a board's operations and notes locally what
 * was accepted. One call sends a given position; the other reads the stored cursor, decides
 * whether a request is due, uses the first to send it and then records it. Recording comes last,
 * so a position the service did not accept is not stored as acknowledged here.
 */
#include "task_board_sync/shared_board/cursor_acknowledgement.h"

#include <fmt/format.h>

#include "json/json.h"
#include "json/record.h"
#include "storage/task_sync_store.h"
#include "task_collaboration/board_store.h"

namespace ravel::task_board_sync {

namespace {

struct TaskSyncCursorAcknowledgedWire {
    bool ok = false;
};

}  // namespace
}  // namespace ravel::task_board_sync

namespace ravel::json {
// The anonymous namespace is closed above because this specialisation has to stand in the
// namespace of RecordSpec, ahead of its use through answer_into.
template <>
struct RecordSpec<ravel::task_board_sync::TaskSyncCursorAcknowledgedWire> {
    using S = ravel::task_board_sync::TaskSyncCursorAcknowledgedWire;
    static constexpr std::string_view name = "TaskSyncCursorAcknowledgedWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {required<&S::ok>("ok")};
};
}  // namespace ravel::json

namespace ravel::task_board_sync {

Outcome<void> acknowledge_task_sync_cursor(task_collaboration::CloudRequestTarget const& target,
                                           std::string const& shared_project_id, std::string const& device_id,
                                           std::uint64_t applied_high_water) {
    Json body = Json::object();
    // Both fields carry the one number passed in, so the request does not report an
    // acknowledgement behind the applied position.
    body["acknowledged_high_water"] = applied_high_water;
    body["applied_high_water"] = applied_high_water;
    TaskSyncCursorAcknowledgedWire answer;
    auto sent = task_collaboration::cloud_put_detailed(
        target, fmt::format("/v1/task-shares/{}/cursors/{}", shared_project_id, device_id), body,
task_collaboration::answer_into(answer));
    if (!sent) return std::unexpected(sent.error().text());
    // A request that went through still counts as failed when the answer says ok is false.
    if (!answer.ok) return std::unexpected(std::string("Ravelthorn Cloud rejected the task-sync cursor acknowledgement."));
    return {};
}

Outcome<void> acknowledge_locally_applied_task_sync_cursor(Database& db,
                                                           task_collaboration::CloudRequestTarget const& target,
                                                           std::string const& device_id,
                                                           std::string const& shared_project_id) {
    auto cursor = task_sync_cursor(db, shared_project_id);
    if (!cursor) return std::unexpected("Failed to read the task-sync cursor: " + cursor.error().message());
    // With 42 applied and 40 acknowledged, 42 is sent and stored; the next call compares 42 with
    // 42 and returns without a request.
    if (cursor->applied_high_water <= cursor->acknowledged_high_water) return {};
    // Guards the cast below, which would send -1 as 18446744073709551615.
    if (cursor->applied_high_water < 0)
        return std::unexpected(std::string("The local task-sync applied cursor is invalid."));
    auto applied = cursor->applied_high_water;
    if (auto sent = acknowledge_task_sync_cursor(target, shared_project_id, device_id, static_cast<std::uint64_t>(applied));
        !sent)
        return sent;
    auto recorded = record_task_sync_acknowledged_high_water(db, shared_project_id, applied, task_collaboration::now_secs());
    if (!recorded) return std::unexpected("Failed to store the task-sync acknowledgement: " + recorded.error().message());
    return {};
}

}  // namespace ravel::task_board_sync
