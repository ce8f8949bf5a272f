// Board operations: one change to one task, carrying the whole task after
// the change, with its closed-schema rules and canonical encoding; and the
// per-field merge that applies an operation to a board state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/read.h"
#include "task_sync/records.h"
#include "task_sync/signatures.h"

namespace ravel::task_sync {

/// The task after an operation, its writers and the fields it changes.
struct TaskSyncV2EventPayload {
    TaskSyncV2Projection task;
    FieldWriters field_writers;
    std::vector<std::string> changed_fields;
    std::optional<std::uint64_t> previous_generation;
    bool operator==(TaskSyncV2EventPayload const&) const = default;
};

/// One board operation.
struct TaskSyncV2Event {
    std::uint8_t v = 2;
    std::string kind = "event";
    std::string project;
    std::string op_id;
    std::string actor_device;
    std::uint64_t actor_seq = 0;
    std::uint64_t generation = 0;
    std::uint64_t key_epoch = 0;
    std::uint8_t schema = 2;
    std::string op_class;
    TaskSyncV2EventPayload payload;
    bool operator==(TaskSyncV2Event const&) const = default;
};

Outcome<void> validate_event(TaskSyncV2Event const& event);
Outcome<std::string> encode_canonical_event(TaskSyncV2Event const& event);
Outcome<TaskSyncV2Event> decode_canonical_event(std::string_view plaintext, TaskSyncV2OperationHeader const& header);
/// The asset ids of the task's shared assets, checked as a reference list.
Outcome<std::vector<std::string>> asset_refs_from_projection(TaskSyncV2Projection const& task);

/// Applies an operation by per-field merge. True when it was stale (the
/// board is unchanged); false when exactly one task was inserted or replaced.
Outcome<bool> apply_event(TaskSyncV2BoardState& state, TaskSyncV2Event const& event);

}  // namespace ravel::task_sync

RAVEL_JSON_DECLARE(ravel::task_sync::TaskSyncV2EventPayload)
RAVEL_JSON_DECLARE(ravel::task_sync::TaskSyncV2Event)
