/*
 * Collects the message locks of a set of sessions, all or nothing. The ids are put in order, their
 * mutexes are looked up, and only then are they locked one by one. The single-session form runs
 * the same path with one id.
 */
#include "team/effects/team_prompt_guards.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app_state/app_state.h"

namespace ravel::team_effects {

std::expected<std::vector<HandoffMutex::Guard>, std::string> acquire_team_prompt_guards(
    AppState& state, std::vector<std::string> session_ids, std::chrono::milliseconds wait) {
    // A shared order keeps two callers with overlapping sets from each holding a lock the other
    // waits for. Dropping repeats keeps this call from asking for the same mutex twice: {b, a, b}
    // becomes {a, b}.
    std::sort(session_ids.begin(), session_ids.end());
    session_ids.erase(std::unique(session_ids.begin(), session_ids.end()), session_ids.end());
    // The registry's own lock is held only while the entries are looked up.
    std::vector<std::pair<std::string, std::shared_ptr<HandoffMutex>>> locks;
    locks.reserve(session_ids.size());
    for (auto& id : session_ids) {
        auto mutex = state.session_message_locks.get(id);
        locks.emplace_back(std::move(id), std::move(mutex));
    }
    std::vector<HandoffMutex::Guard> guards;
    guards.reserve(locks.size());
    for (auto& [id, mutex] : locks) {
        // The deadline is set anew for each lock, so three sessions with a wait of 10 s may take
        // up to 30 s in all.
        auto guard = HandoffMutex::lock_owned_until(mutex, HandoffMutex::Clock::now() + wait);
        if (!guard) return std::unexpected(fmt::format("Timed out waiting for Team prompt lock for {}", id));
        guards.push_back(std::move(guard));
    }
    return guards;
}

std::expected<HandoffMutex::Guard, std::string> acquire_team_member_prompt_guard(AppState& state,
                                                                                 std::string const& session_id,
                                                                                 std::chrono::milliseconds wait) {
    auto guards = acquire_team_prompt_guards(state, {session_id}, wait);
    if (!guards) return std::unexpected(std::move(guards.error()));
    return std::move(guards->front());
}

}  // namespace ravel::team_effects
