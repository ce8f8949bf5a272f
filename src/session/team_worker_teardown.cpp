#include "session/team_worker_teardown.h"

#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "core/text.h"
#include "runtime/own_task.h"
#include "session/agent_teardown.h"

namespace ravel::session {

std::expected<void, std::string> force_close_team_worker_processes(TaskPool& pool, AppState& state,
                                                                   std::vector<std::string> const& worker_ids) {
    std::vector<std::pair<std::string, std::unique_ptr<agents::AgentProcessHandle>>> taken;
    {
        auto handles = state.process_handles.lock();
        for (auto const& id : worker_ids) {
            auto it = handles->find(id);
            if (it == handles->end()) continue;
            taken.emplace_back(id, std::move(it->second));
            handles->erase(it);
        }
    }

    // Every shutdown starts before any is awaited.
    std::vector<PendingHandleShutdown> shutdowns;
    shutdowns.reserve(taken.size());
    for (auto& [id, handle] : taken) shutdowns.push_back(start_handle_shutdown(pool, id, std::move(handle)));
    for (auto& pending : shutdowns) {
        if (auto ended = finish_handle_shutdown(pending); !ended)
            spdlog::warn("[team stop] worker {} teardown did not settle cleanly: {}", pending.session_id,
                         ended.error());
    }

    {
        auto handles = state.process_handles.lock();
        for (auto const& id : worker_ids)
            if (handles->contains(id))
                return std::unexpected(fmt::format("Team worker {} acquired a replacement process during Stop", id));
    }

    std::vector<OwnTaskFuture<std::expected<void, std::string>>> census;
    census.reserve(worker_ids.size());
    for (auto const& id : worker_ids)
        census.push_back(start_on_own_task(pool, [id] { return prove_session_process_absent(id); }));
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < census.size(); ++i) {
        auto proven = join_own_task(census[i]);
        if (!proven)
            failures.push_back(fmt::format("Team PID census task failed for {}: {}", worker_ids[i], proven.error()));
        else if (!*proven)
            failures.push_back(
                fmt::format("Team worker {} still owns a CLI/descendant process: {}", worker_ids[i], proven->error()));
    }
    if (!failures.empty()) return std::unexpected(join(failures, "; "));
    return {};
}

}  // namespace ravel::session
