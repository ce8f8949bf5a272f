// Small values of shared-board synchronisation: the next field version of a
// board, the idempotency keys of its requests, and the conversions between
// local task integers and protocol integers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::task_sync {
struct TaskSyncV2BoardState;
}

namespace ravel::task_board_sync {

template <class T>
using Outcome = std::expected<T, std::string>;

/// One more than the largest field version on the board (deleted tasks
/// included), 1 when there is none.
Outcome<std::uint64_t> next_lamport_v2(task_sync::TaskSyncV2BoardState const& board);

/// The UUID-shaped key of "task-sync-v2/{first}/{second}[/{number}]": its
/// SHA-256 cut to 16 bytes, version 4 and the RFC 9562 variant, lower case.
std::string task_sync_v2_idempotency_key(std::string_view first, std::string_view second,
                                         std::optional<std::uint64_t> number = std::nullopt);

/// A protocol integer as a local one; at most 2^53 - 1.
Outcome<std::int64_t> task_sync_i64(std::uint64_t value, std::string_view label);
/// A local integer as a protocol one; 0 to 2^53 - 1.
Outcome<std::uint64_t> task_sync_nonnegative_uint53(std::int64_t value, std::string_view label);
/// A local time as a protocol integer, by the same rule.
Outcome<std::uint64_t> task_u64(std::int64_t value, std::string_view label);

}  // namespace ravel::task_board_sync
