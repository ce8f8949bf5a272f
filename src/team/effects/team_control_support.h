// What the Team control commands share: the fixed worker policy, and the
// detached operations of member handles, obtained under the live handles and
// awaited with the handles released, within a time limit.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "agents/agent_interfaces.h"
#include "runtime/own_task.h"

namespace ravel {

class AppState;
class TaskPool;

namespace team_effects {

/// The Codex policy of every Team worker, whatever the ownership mode: its
/// writes come to the application as approval requests.
inline constexpr agents::CodexSessionPolicy kTeamWorkerPolicy{agents::CodexSandbox::ReadOnly,
                                                              agents::CodexApproval::Untrusted, false};
/// How long a member's turn cancellation may take.
inline constexpr std::chrono::seconds kTurnCancelWait{5};

/// Why an awaited detached operation did not succeed.
struct DetachedFailure {
    bool timed_out = false;
    std::string text;  ///< the agent error's text
};

/// The member's detached turn cancellation; none without a handle or when
/// its agent offers none.
std::optional<agents::DetachedWork<void>> detached_turn_cancel(AppState& state, std::string const& session_id);

/// Runs the operation on a pool task of its own and waits at most wait (for
/// ever when none); a late operation runs on to its end unobserved.
template <class T>
std::expected<T, DetachedFailure> await_detached(TaskPool& pool, agents::DetachedWork<T> work,
                                                 std::optional<std::chrono::milliseconds> wait = std::nullopt) {
    auto future = start_on_own_task(pool, [work = std::move(work)]() mutable { return work(); });
    if (wait && future.wait_for(*wait) != std::future_status::ready)
        return std::unexpected(DetachedFailure{true, {}});
    auto joined = join_own_task(future);
    if (!joined) return std::unexpected(DetachedFailure{false, std::move(joined.error())});
    if (!*joined) return std::unexpected(DetachedFailure{false, joined->error().message()});
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(**joined);
    }
}

}  // namespace team_effects
}  // namespace ravel
