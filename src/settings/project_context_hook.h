// What settings writes tell project context.
#pragma once

#include <memory>
#include <string>

namespace ravel {

class Shell;
class TaskPool;

namespace agents {
struct NormalizedEvent;
}

namespace project_context {
class SessionRuntime;
}

/// What happened in a repository that project context may want to re-scan.
enum class RepositoryEventKind { Commit, WorktreeChange };

/// The part of the project-context runtime that hears about saved settings.
/// The default does nothing; the project-context manager overrides it.
class ProjectContextHook {
public:
    virtual ~ProjectContextHook() = default;

    /// Called after settings were written, outside the settings locks, so
    /// that project context applies its section at once. app is the
    /// application handle when the caller has one. Never fails.
    virtual void on_settings_saved(Shell* app) {}

    /// A commit, or a change to the project's worktrees (a checkout created,
    /// re-attached, reset or removed). Never fails; the default ignores it.
    virtual void note_repository_event(RepositoryEventKind kind, std::string const& project_path) {}

    /// An event of an agent session's turn: a stream chunk, a tool start or
    /// result, a turn completion, a process exit or an interrupt result.
    /// Never fails; the default ignores it.
    virtual void note_turn_event(agents::NormalizedEvent const& event) {}

    /// Whether project context is switched on; false while no runtime serves it.
    virtual bool is_enabled() { return false; }

    /// The manager's session operations (workspace leases, prompt packets,
    /// bootstrap and delivery records); null while no runtime serves them.
    virtual project_context::SessionRuntime* session_runtime() { return nullptr; }
};

/// Runs hook->on_settings_saved(app) as a pool task and returns at once;
/// nothing waits for it.
void spawn_project_context_settings_notify(std::shared_ptr<ProjectContextHook> hook, Shell* app, TaskPool& pool);

}  // namespace ravel
