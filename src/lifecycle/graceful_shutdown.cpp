/*
 * Ends what the application still has running at exit, one kind after another, with CLI processes
 * first and terminals last. Both pointers may be null: without state only the language services
 * and terminals are handled, and without services the two process maps are still shut down, since
 * their handles need no callback.
 */
#include "lifecycle/graceful_shutdown.h"

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"

namespace ravel {

void graceful_exit_cleanup(AppState* state, ShutdownServices const* services) {
    if (state) {
        // Each map is moved out under its lock and shut down with no lock
        // held, so a command arriving meanwhile finds no session at all.
        auto live = [&] {
            auto guard = state->process_handles.lock();
            return std::exchange(*guard, {});
        }();
        for (auto& [session_id, handle] : live) {
            spdlog::info("[exit] Shutting down CLI process for session {}", session_id);
            // An entry may hold no handle. Calling shutdown() on an rvalue uses the handle up, so
            // it is not touched again.
            if (handle) std::move(*handle).shutdown();
        }

        auto held = state->recovery_processes.with([](auto& map) { return std::exchange(map, {}); });
        for (auto& [token, process] : held) {
            spdlog::info("[exit] Shutting down recovery-held CLI process for session {}", process.session_id);
            if (process.handle) std::move(*process.handle).shutdown();
        }

        {
            auto guard = state->harvest_watchers.lock();
            HarvestWatcherRegistry registry = std::exchange(*guard, {});
            if (services && services->stop_harvest_watchers) services->stop_harvest_watchers(registry);
        }

        {
            auto guard = state->mcp_bridge.lock();
            // The slot is emptied even when no callback is set; this reference is then simply
            // released at the end of the block.
            std::shared_ptr<McpBridge> bridge = std::exchange(*guard, nullptr);
            if (bridge && services && services->stop_mcp_bridge) services->stop_mcp_bridge(*bridge);
        }

        if (state->project_context_manager && services && services->shutdown_project_context)
            services->shutdown_project_context(*state->project_context_manager);
    }

    if (services && services->shutdown_language_services) services->shutdown_language_services();

    if (services && services->close_all_terminals) {
        // A failure is only logged, so it cannot hold up the exit.
        if (auto closed = services->close_all_terminals(); !closed)
            spdlog::warn("[exit] one or more integrated terminals could not be closed: {}", closed.error());
    }
}

}  // namespace ravel
