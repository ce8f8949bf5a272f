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

/// One stored Loop run as the front end reads it.
struct LoopRunStatePayload {
    std::string id;
    std::string project_path;
    std::string session_id;
    std::string status;
    std::string data_json;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

/// The largest snapshot document stored, in bytes.
inline constexpr std::size_t kLoopSnapshotLimit = 16 * 1024 * 1024;

LoopRunStatePayload payload_from_row(LoopRunRow row);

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
struct RecordSpec<run_modes::LoopRunStatePayload> {
    static constexpr std::string_view name = "LoopRunStatePayload";
    static constexpr FieldSpec fields[] = {
        required<&run_modes::LoopRunStatePayload::id>("id"),
        required<&run_modes::LoopRunStatePayload::project_path>("projectPath"),
        required<&run_modes::LoopRunStatePayload::session_id>("sessionId"),
        required<&run_modes::LoopRunStatePayload::status>("status"),
        required<&run_modes::LoopRunStatePayload::data_json>("dataJson"),
        required<&run_modes::LoopRunStatePayload::created_at>("createdAt"),
        required<&run_modes::LoopRunStatePayload::updated_at>("updatedAt"),
    };
};
}  // namespace ravel::json
