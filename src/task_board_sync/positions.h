// Board positions of shared tasks: board order is the byte order of the
// position texts (ties by task id), at most 128 bytes each. New positions
// come from a seed (a task id without hyphens) and the markers "~" (after a
// neighbour) and "!" (before everything); a share's first positions and the
// renumbering fallback use 20-digit place numbers.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "task_board_sync/sync_values.h"

namespace ravel::task_sync {
struct TaskSyncV2BoardState;
}

namespace ravel::task_board_sync {

inline constexpr std::size_t kMaxPositionBytes = 128;

/// The 20-digit position of a zero-based place.
std::string twenty_digit_position(std::size_t place);

/// A position strictly between the neighbours, or none.
std::optional<std::string> position_between(std::optional<std::string_view> before,
                                            std::optional<std::string_view> after, std::string_view seed);

/// The ids of the board's live tasks in board order.
std::vector<std::string> live_task_order(task_sync::TaskSyncV2BoardState const& board);

/// Where a new task goes: its position, and the live tasks that must first
/// be renumbered (task id to new position) when the board's positions have
/// grown too long for another one.
struct AppendPlacement {
    std::string position;
    std::map<std::string, std::string> renumbered;
};

/// A position after every live task for a new task with the seed. A board
/// whose last position starts with a place number takes the next number; a
/// board whose last position is too long to extend is renumbered in place
/// order and the new task takes the place after them.
Outcome<AppendPlacement> next_append_position_v2(task_sync::TaskSyncV2BoardState const& board, std::string_view seed);

/// The names sorted by bytes, repeats removed.
std::vector<std::string> ordered_changed_fields(std::vector<std::string_view> const& names);

}  // namespace ravel::task_board_sync
