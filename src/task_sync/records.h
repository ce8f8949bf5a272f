// The shared form of a task (projection, field versions and writers), the
// board state, and the two records an owner sends with a member removal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"
#include "task_sync/assets.h"

namespace ravel::task_sync {

/// The shared view of one task, with a version per versioned field.
struct TaskSyncV2Projection {
    std::string id;
    std::uint64_t generation = 0;
    std::string title;
    std::string details;
    std::string spec;
    std::string status;
    std::string position;
    std::optional<std::uint64_t> completed_at;
    std::string completion_note;
    std::optional<std::uint64_t> completion_percent;
    std::string merged_into;
    std::string parent_task_id;
    bool needs_action = false;
    std::string owner_membership_id;
    std::vector<TaskSyncV2AssetDescriptor> shared_assets;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::uint64_t status_changed_at = 0;
    std::map<std::string, std::uint64_t> field_versions;
    bool tombstone = false;
    bool operator==(TaskSyncV2Projection const&) const = default;
};

/// The board operation that last wrote one field.
struct TaskSyncV2FieldWriter {
    std::string actor_device;
    std::string op_id;
    bool operator==(TaskSyncV2FieldWriter const&) const = default;
    auto operator<=>(TaskSyncV2FieldWriter const&) const = default;
};

using FieldWriters = std::map<std::string, TaskSyncV2FieldWriter>;

/// One task of the board state and of snapshots.
struct TaskSyncV2StateTask {
    TaskSyncV2Projection task;
    FieldWriters field_writers;
    bool operator==(TaskSyncV2StateTask const&) const = default;
};

/// The reconstructed board: every task (deleted ones included) by id.
struct TaskSyncV2BoardState {
    std::map<std::string, TaskSyncV2StateTask> tasks;
    bool operator==(TaskSyncV2BoardState const&) const = default;
};

/// The successor snapshot an owner uploads with a member removal.
struct TaskSyncV2RotationSnapshotUpload {
    std::string creator_device_id;
    std::uint64_t membership_generation = 0;
    std::string snapshot_ciphertext;
    std::string state_hash;
    std::string ciphertext_sha256;
    std::string signature;
    std::uint64_t high_water = 0;
    std::vector<std::string> asset_refs;
    bool operator==(TaskSyncV2RotationSnapshotUpload const&) const = default;
};

/// An editor who keeps access after a member removal.
struct TaskSyncV2RemainingEditorBootstrap {
    std::string membership_id;
    std::string member_account_id;
    bool operator==(TaskSyncV2RemainingEditorBootstrap const&) const = default;
};

/// The seventeen versioned field names, in ascending byte order.
inline constexpr std::string_view kVersionedFields[] = {
    "completedAt", "completionNote", "completionPercent", "createdAt",       "details",   "mergedInto",
    "needsAction", "ownerMembershipId", "parentTaskId", "position",          "sharedAssets", "spec",
    "status",      "statusChangedAt", "title",        "tombstone",           "updatedAt",
};
bool is_versioned_field(std::string_view name);

Outcome<void> validate_projection(TaskSyncV2Projection const& task);
Outcome<void> validate_state_task(TaskSyncV2StateTask const& state_task);
Outcome<void> validate_text(std::size_t length, std::size_t max);
/// A new error value carrying the closed-schema message.
std::unexpected<std::string> invalid();

/// Sorts by membership id, ascending bytes, keeping equal ids in order.
void sort_remaining_editors(std::vector<TaskSyncV2RemainingEditorBootstrap>& editors);
/// The asset ids of every task's shared assets, in list order, repeats kept.
std::vector<std::string> attachment_ids(std::vector<TaskSyncV2StateTask> const& tasks);

/// Compact text in declaration order (not canonical): request bodies.
std::string compact_text(TaskSyncV2RotationSnapshotUpload const& upload);
std::string compact_text(TaskSyncV2RemainingEditorBootstrap const& editor);

/// Closed readers of the record texts (an unknown or repeated key is refused).
json::ReadResult<TaskSyncV2Projection> read_projection(std::string_view text);
json::ReadResult<TaskSyncV2StateTask> read_state_task(std::string_view text);
json::ReadResult<FieldWriters> read_field_writers(std::string_view text);

}  // namespace ravel::task_sync

RAVEL_JSON_DECLARE(ravel::task_sync::TaskSyncV2Projection)
RAVEL_JSON_DECLARE(ravel::task_sync::TaskSyncV2FieldWriter)
RAVEL_JSON_DECLARE(ravel::task_sync::TaskSyncV2StateTask)
RAVEL_JSON_DECLARE(ravel::task_sync::TaskSyncV2RotationSnapshotUpload)
RAVEL_JSON_DECLARE(ravel::task_sync::TaskSyncV2RemainingEditorBootstrap)
