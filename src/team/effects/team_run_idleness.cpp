/*
 * Asks live agents whether a model turn is running, either once for a whole set or repeatedly
 * until a deadline. Each function creates its probes under the process-handle lock and runs them
 * after releasing it. They differ on a missing process: the occupancy query and the single-member
 * wait fail, while the wait for a whole run counts that session as quiet. Deadlines use the steady
 * clock, so changes to the system time do not move them.
 */
#include "team/effects/team_run_idleness.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "runtime/own_task.h"
#include "team/effects/team_control_support.h"
#include "team/effects/team_probes.h"

namespace ravel::team_effects {

namespace {

constexpr auto kPassPause = std::chrono::milliseconds(100);
// Longest wait for one probe in the single-member loop. A probe that does not answer in this time
// is given up and a new one is requested on the next pass.
constexpr auto kSingleCheck = std::chrono::milliseconds(500);

}  // namespace

std::expected<std::vector<std::string>, std::string> authoritative_active_team_roots(
    AppState& state, TaskPool& pool, std::vector<std::string> const& session_ids) {
    std::vector<agents::DetachedWork<bool>> probes;
    {
        // The inner block ends the lock before the probes run, so a slow agent does not keep
        // others from the handle map.
        auto handles = state.process_handles.lock();
        for (auto const& id : session_ids) {
            auto it = handles->find(id);
            if (it == handles->end() || !it->second)
                return std::unexpected(fmt::format("Team member {} has no process during recovery", id));
            auto probe = it->second->detached_is_turn_idle();
            if (!probe) return std::unexpected(fmt::format("Team member {} cannot prove recovery occupancy", id));
            // Each session either adds one probe or ends the call, so probe i belongs to
            // session_ids[i]; the loop over the outcomes relies on that.
            probes.push_back(std::move(*probe));
        }
    }
    auto outcomes = run_idle_probes(pool, std::move(probes));
    std::vector<std::string> active;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (!outcomes[i])
            return std::unexpected(
                fmt::format("Could not reconstruct Team occupancy for {}: {}", session_ids[i], outcomes[i].error()));
        // A probe answers true for idle, so false marks the session active. Sessions {c, a, b}
        // with answers false, true, false give {b, c} after the sort.
        if (!*outcomes[i]) active.push_back(session_ids[i]);
    }
    std::sort(active.begin(), active.end());
    return active;
}

std::expected<void, std::string> await_team_quiescence(AppState& state, TaskPool& pool,
                                                       std::vector<std::string> const& session_ids,
                                                       std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Rebuilt on each pass, so a timeout names only what blocked the last one.
        std::vector<std::string> blockers;
        // Runs parallel to the probes. Sessions may be skipped here, so an index into session_ids
        // would not fit: with {a, b, c} and no process for b, outcome 1 belongs to c.
        std::vector<std::string> probed;
        std::vector<agents::DetachedWork<bool>> probes;
        {
            auto handles = state.process_handles.lock();
            for (auto const& id : session_ids) {
                auto it = handles->find(id);
                if (it == handles->end() || !it->second) continue;  // no process: quiet
                auto probe = it->second->detached_is_turn_idle();
                if (!probe) {
                    // Not final: the session blocks this pass and is asked again on the next one.
                    blockers.push_back(fmt::format("{} cannot prove its turn is idle", id));
                    continue;
                }
                probed.push_back(id);
                probes.push_back(std::move(*probe));
            }
        }
        auto outcomes = run_idle_probes(pool, std::move(probes));
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (!outcomes[i])
                blockers.push_back(fmt::format("{} idle check failed: {}", probed[i], outcomes[i].error()));
            else if (!*outcomes[i])
                blockers.push_back(fmt::format("{} still has an active turn", probed[i]));
        }
        if (blockers.empty()) return {};
        // The limit is tested between passes, so even a limit of zero gets one full check and
        // succeeds if everything is quiet.
        if (std::chrono::steady_clock::now() >= deadline) {
            // Sorting gives the message a fixed order, and unique then removes the repeats that
            // arise when a session id is given twice.
            std::sort(blockers.begin(), blockers.end());
            blockers.erase(std::unique(blockers.begin(), blockers.end()), blockers.end());
            return std::unexpected(fmt::format("Team did not become quiescent within {} ms: {}", limit.count(),
                                               fmt::join(blockers, "; ")));
        }
        std::this_thread::sleep_for(kPassPause);
    }
}

std::expected<void, std::string> await_registered_team_member_idle(AppState& state, TaskPool& pool,
                                                                   std::string const& session_id,
                                                                   std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    auto const deadline = Clock::now() + limit;
    auto const timed_out = [&] {
        return fmt::format("preserved Team lead {} did not become idle within {} ms", session_id, limit.count());
    };
    for (;;) {
        std::optional<agents::DetachedWork<bool>> probe;
        {
            auto handles = state.process_handles.lock();
            auto it = handles->find(session_id);
            if (it == handles->end() || !it->second)
                return std::unexpected(fmt::format("preserved Team lead {} has no live process", session_id));
            probe = it->second->detached_is_turn_idle();
            // Unlike in await_team_quiescence, an agent that cannot tell ends the wait at once
            // instead of being asked again.
            if (!probe) return std::unexpected(fmt::format("{} cannot prove its turn is idle", session_id));
        }
        auto const now = Clock::now();
        // Tested before the subtraction below, which keeps the remaining time positive.
        if (now >= deadline) return std::unexpected(timed_out());
        // With 1200 ms left the probe gets 500 ms; with 200 ms left it gets only those 200 ms.
        auto const wait = std::min<Clock::duration>(deadline - now, kSingleCheck);
        auto outcome = await_detached(pool, std::move(*probe), std::chrono::duration_cast<std::chrono::milliseconds>(wait));
        if (outcome && *outcome) return {};
        // A busy answer and a probe that ran out of time both lead to another pass; any other
        // failure is final.
        if (!outcome && !outcome.error().timed_out)
            return std::unexpected(fmt::format("{} idle check failed: {}", session_id, outcome.error().text));
        // Tested again before the pause, so that a limit used up by the probe is reported without
        // a further sleep.
        if (Clock::now() >= deadline) return std::unexpected(timed_out());
        std::this_thread::sleep_for(kPassPause);
    }
}

}  // namespace ravel::team_effects
