// Board snapshots: the whole board in one canonical record, its state hash,
// its attachment references and the decoder that checks it against its
// signed header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/read.h"
#include "task_sync/records.h"
#include "task_sync/signatures.h"

namespace ravel::task_sync {

/// A shared board's complete state at one point of its history.
struct TaskSyncV2Snapshot {
    std::uint8_t v = 2;
    std::string kind = "snapshot";
    std::string project;
    std::uint64_t high_water = 0;
    std::uint64_t membership_generation = 0;
    std::uint64_t key_epoch = 0;
    std::uint8_t schema = 2;
    std::vector<TaskSyncV2StateTask> tasks;
    bool operator==(TaskSyncV2Snapshot const&) const = default;
};

inline constexpr std::size_t kMaxSnapshotTasks = 10'000;

Outcome<TaskSyncV2BoardState> validate_snapshot(TaskSyncV2Snapshot const& snapshot);
Outcome<std::string> encode_canonical_snapshot(TaskSyncV2Snapshot const& snapshot);
Outcome<std::string> snapshot_state_hash(TaskSyncV2Snapshot const& snapshot);
Outcome<std::vector<std::string>> asset_refs_from_snapshot(TaskSyncV2Snapshot const& snapshot);
Outcome<TaskSyncV2BoardState> decode_canonical_snapshot(std::string_view plaintext,
                                                        TaskSyncV2SnapshotHeader const& header);

}  // namespace ravel::task_sync

RAVEL_JSON_DECLARE(ravel::task_sync::TaskSyncV2Snapshot)
