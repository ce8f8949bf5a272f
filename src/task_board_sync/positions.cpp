/*
 * Builds and orders board positions as texts compared byte by byte, so a new task can usually be
 * placed without touching its neighbours. Appending tries three ways in turn: the next place
 * number, an extension of the largest position, and last a renumbering of the live tasks.
 * Tombstoned tasks take no part in ordering or appending. Nothing here changes the board; the
 * caller gets the positions and has to apply a renumbering itself.
 */
#include "task_board_sync/positions.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "task_sync/records.h"

namespace ravel::task_board_sync {

namespace {

constexpr std::size_t kPlaceDigits = 20;

std::string without_hyphens(std::string_view seed) {
    std::string token;
    for (char c : seed)
        if (c != '-') token += c;
    return token;
}

// The place number the position starts with, plus one, as 20 digits; none
// when it does not start with 20 digits or the next number needs 21.
std::optional<std::string> next_place_number(std::string_view position) {
    if (position.size() < kPlaceDigits) return std::nullopt;
    std::string digits(position.substr(0, kPlaceDigits));
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Adds one from the last digit leftwards: a 9 becomes 0 and carries, so an ending of 0199
    // turns into 0200. Text after the twenty digits is dropped, and the result still sorts later
    // because an earlier digit grew.
    for (std::size_t i = kPlaceDigits; i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return digits;
        }
        digits[i] = '0';
    }
    return std::nullopt;
}

}  // namespace

// Zero padding makes byte order match number order; unpadded, 10 would sort before 9.
std::string twenty_digit_position(std::size_t place) { return fmt::format("{:020}", place); }

std::optional<std::string> position_between(std::optional<std::string_view> before,
                                            std::optional<std::string_view> after, std::string_view seed) {
    auto token = without_hyphens(seed);
    std::string candidate;
    // Extending the lower neighbour keeps it as a prefix, so the result sorts after it. Without
    // one, "!" sorts below the digits of a place number.
    if (before) {
        candidate = std::string(*before) + "~" + token;
        if (candidate.size() > kMaxPositionBytes || !(candidate > *before)) return std::nullopt;
    } else {
        candidate = "!" + token;
        if (candidate.size() > kMaxPositionBytes) return std::nullopt;
    }
    // The candidate can still reach the upper neighbour: seed b after A gives A~b, which does not
    // fit below A~a, so the answer is none.
    if (after && !(candidate < *after)) return std::nullopt;
    return candidate;
}

std::vector<std::string> live_task_order(task_sync::TaskSyncV2BoardState const& board) {
    std::vector<task_sync::TaskSyncV2Projection const*> live;
    for (auto const& [id, state_task] : board.tasks)
        if (!state_task.task.tombstone) live.push_back(&state_task.task);
    std::sort(live.begin(), live.end(),
              [](auto const* a, auto const* b) { return std::tie(a->position, a->id) < std::tie(b->position, b->id); });
    std::vector<std::string> ids;
    ids.reserve(live.size());
    for (auto const* task : live) ids.push_back(task->id);
    return ids;
}

Outcome<AppendPlacement> next_append_position_v2(task_sync::TaskSyncV2BoardState const& board, std::string_view seed) {
    // Stays empty on a board without live tasks; the new task then gets "!" plus its seed.
    std::optional<std::string_view> largest;
    for (auto const& [id, state_task] : board.tasks)
        if (!state_task.task.tombstone && (!largest || state_task.task.position > *largest))
            largest = state_task.task.position;
    if (largest)
        if (auto next = next_place_number(*largest)) return AppendPlacement{*next, {}};
    if (auto position = position_between(largest, std::nullopt, seed)) return AppendPlacement{*position, {}};

    // The last position cannot grow: every live task takes its place number
    // and the new one the number after them, so it still comes last.
    auto order = live_task_order(board);
    // With three live tasks the new one takes place 3 and they take 0 to 2. Tasks already at their
    // number are left out of the renumbering.
    AppendPlacement placement{twenty_digit_position(order.size()), {}};
    for (std::size_t place = 0; place < order.size(); ++place) {
        auto wanted = twenty_digit_position(place);
        if (board.tasks.at(order[place]).task.position != wanted) placement.renumbered.emplace(order[place], wanted);
    }
    return placement;
}

std::vector<std::string> ordered_changed_fields(std::vector<std::string_view> const& names) {
    std::vector<std::string> out(names.begin(), names.end());
    // std::unique drops just adjacent repeats, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace ravel::task_board_sync
