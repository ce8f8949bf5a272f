// The graceful clean-up of an exit request: stops, strictly one after
// another, the live agent sessions, the agent processes held for crash
// recovery, the recall harvest watchers, the project-context tool bridge,
// project context, the language servers and the integrated terminals.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace ravel {

class AppState;
class HarvestWatcher;
class McpBridge;
class ProjectContextManager;

/// The harvest-watcher registry of the application state.
using HarvestWatcherRegistry = std::unordered_map<std::string, std::shared_ptr<HarvestWatcher>>;

/// The stop operations of services owned by other subsystems. A managed
/// state: each subsystem sets its own operation when it starts; an operation
/// left unset is skipped.
struct ShutdownServices {
    /// Signals every watcher of the registry (already taken out of the
    /// application state) to stop; waits for nothing.
    std::function<void(HarvestWatcherRegistry&)> stop_harvest_watchers;
    /// Stops the tool bridge taken out of its slot.
    std::function<void(McpBridge&)> stop_mcp_bridge;
    /// Shuts project context down (its workers share a 250 ms deadline).
    std::function<void(ProjectContextManager&)> shutdown_project_context;
    /// Shuts every language server down.
    std::function<void()> shutdown_language_services;
    /// Closes every integrated terminal; an error text when some stay open.
    std::function<std::expected<void, std::string>()> close_all_terminals;
};

/// Runs the clean-up. state null skips the steps that need the application
/// state; services null skips the services. Never fails: a terminal close
/// error is logged and the clean-up goes on.
void graceful_exit_cleanup(AppState* state, ShutdownServices const* services);

}  // namespace ravel
