// Loop run snapshots as the front end saves them: the checks a snapshot must
// pass before it is stored (its indexed values must agree with its document),
// and the load, list and delete around the Loop run store.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "storage/loop_run_store.h"

namespace ravel {
class Database;
}

namespace ravel::run_modes {

/// One stored Loop run as the front end reads it: the row itself.
using LoopRunStatePayload = LoopRunRow;

/// The largest snapshot document stored, in bytes.
inline constexpr std::size_t kLoopSnapshotLimit = 16 * 1024 * 1024;

/// The first refusal of a snapshot to be saved, if any.
std::optional<std::string> validate_loop_snapshot(LoopRunRow const& row);

std::expected<void, std::string> save_loop_run_state_inner(Database& db, LoopRunRow const& row);
std::expected<std::optional<LoopRunStatePayload>, std::string> load_loop_run_state_inner(Database& db,
                                                                                       std::string_view id);
std::expected<std::vector<LoopRunStatePayload>, std::string> list_loop_run_states_inner(
    Database& db, std::optional<std::string_view> project_path);
std::expected<void, std::string> delete_loop_run_state_inner(Database& db, std::string_view id);

}  // namespace ravel::run_modes

namespace ravel::json {
template <>
struct RecordSpec<LoopRunRow> {
    static constexpr std::string_view name = "LoopRunStatePayload";
    static constexpr FieldSpec fields[] = {
        required<&LoopRunRow::id>("id"),
        required<&LoopRunRow::project_path>("projectPath"),
        required<&LoopRunRow::session_id>("sessionId"),
        required<&LoopRunRow::status>("status"),
        required<&LoopRunRow::data_json>("dataJson"),
        required<&LoopRunRow::created_at>("createdAt"),
        required<&LoopRunRow::updated_at>("updatedAt"),
    };
};
}  // namespace ravel::json
