/*
 * Registers the front end's project-context commands, each a thin step between the AppState and
 * its ProjectContextManager. Every handler first checks its paths, then fetches the manager, then
 * makes the call, so a bad path is reported even when no manager is there. Answers are Json or an
 * error text, and errors the manager returns pass through ipc_error before they leave. The
 * handlers take their directories from the checked, trimmed result and not from the raw arguments.
 */
#include "project_context/commands/project_context_commands.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "json/json.h"
#include "project_context/diagnostics_report.h"
#include "project_context/errors.h"
#include "project_context/manager.h"
#include "project_context/storage/recovery.h"
#include "shell/command.h"

namespace ravel {

namespace project_context {

namespace {

// Any label other than "workspace" is worded as the project, for instance "invalid_path: project
// path is empty".
std::string invalid(std::string_view label, std::string_view what) {
    std::string_view const subject = label == "workspace" ? "workspace" : "project";
    return fmt::format("{}: {} path is {}", "invalid_path", subject, what);
}

// The manager of the application state; "unknown" when none serves it.
std::expected<ProjectContextManager*, std::string> manager_of(AppState& state) {
    // A dynamic_cast of a null pointer gives null, so an unset manager and one of another type end
    // in the same error. The pointer is borrowed from the state and must not be deleted.
    auto* manager = dynamic_cast<ProjectContextManager*>(state.project_context_manager.get());
    if (!manager) return std::unexpected(std::string("unknown"));
    return manager;
}

}  // namespace

// The checks run from the cheapest to the one that touches the file system, all on the trimmed
// copy that is also returned.
std::expected<std::string, std::string> validate_directory(std::string_view value, std::string_view label) {
    std::string const trimmed(trim(value));
    if (trimmed.empty()) return std::unexpected(invalid(label, "empty"));
    // A relative path would be resolved against the process's working directory, so it is refused
    // before stat sees it.
    if (!std::filesystem::path(trimmed).is_absolute()) return std::unexpected(invalid(label, "not absolute"));
    // stat follows symbolic links, so a link to a directory passes and comes back under the link's
    // own path. When stat fails for whatever reason, the answer is the same as for a path that is
    // not a directory.
    struct stat st{};
    if (::stat(trimmed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(invalid(label, "not an existing directory"));
    return trimmed;
}

std::expected<CommandScope, std::string> validate_scope(std::string_view project,
                                                        std::optional<std::string> const& workspace) {
    // The project comes first, so when both paths are bad the caller reads the message about the
    // project.
    auto checked = validate_directory(project, "project");
    if (!checked) return std::unexpected(checked.error());
    CommandScope scope{std::move(*checked), std::nullopt};
    // A workspace of spaces only counts as left out and raises no error, unlike a blank project.
    if (!workspace || trim(*workspace).empty()) return scope;
    auto checked_workspace = validate_directory(*workspace, "workspace");
    if (!checked_workspace) return std::unexpected(checked_workspace.error());
    scope.workspace = std::move(*checked_workspace);
    return scope;
}

}  // namespace project_context

void register_project_context_commands(CommandRegistry& r) {
    namespace pc = project_context;
    using Answer = std::expected<Json, std::string>;
    // Builds the argument list shared by the commands that take a scope; its order must match the
    // handlers' parameters. Activation spells out its own list because it needs the app as well.
    auto scope_args = [] {
        return args(state<AppState>("state"), arg<std::string>("projectPath"),
                    arg<std::optional<std::string>>("workspacePath"));
    };

    add_command(r, "project_context_activate_project", CommandMode::Async,
                args(state<AppState>("state"), app("app"), arg<std::string>("projectPath"),
                     arg<std::optional<std::string>>("workspacePath")),
                [](AppState& s, Shell& shell, std::string const& project,
                   std::optional<std::string> const& workspace) -> Answer {
                    auto scope = pc::validate_scope(project, workspace);
                    if (!scope) return std::unexpected(scope.error());
                    auto* manager = TRY(pc::manager_of(s));
                    // The status is read only after activation succeeded, so the front end gets
                    // the state that followed it and needs no second call.
                    if (auto activated = manager->activate(&shell, scope->project, scope->workspace); !activated)
                        return std::unexpected(pc::ipc_error(activated.error()));
                    return pc::to_json(manager->status(scope->project, scope->workspace));
                });

    add_command(r, "project_context_release_project", CommandMode::Async, scope_args(),
                [](AppState& s, std::string const& project, std::optional<std::string> const& workspace) -> Answer {
                    auto scope = pc::validate_scope(project, workspace);
                    if (!scope) return std::unexpected(scope.error());
                    auto* manager = TRY(pc::manager_of(s));
                    // Releasing reports no failure here; once the paths and the manager are found,
                    // the answer is null.
                    manager->release(scope->project, scope->workspace);
                    return Json(nullptr);
                });

    add_command(r, "project_context_get_status", CommandMode::Async, scope_args(),
                [](AppState& s, std::string const& project, std::optional<std::string> const& workspace) -> Answer {
                    auto scope = pc::validate_scope(project, workspace);
                    if (!scope) return std::unexpected(scope.error());
                    auto* manager = TRY(pc::manager_of(s));
                    return pc::to_json(manager->status(scope->project, scope->workspace));
                });

    add_command(r, "project_context_get_diagnostics", CommandMode::Async, scope_args(),
                [](AppState& s, std::string const& project, std::optional<std::string> const& workspace) -> Answer {
                    auto scope = pc::validate_scope(project, workspace);
                    if (!scope) return std::unexpected(scope.error());
                    auto* manager = TRY(pc::manager_of(s));
                    return pc::to_json(manager->diagnostics(scope->project, scope->workspace));
                });

    add_command(r, "project_context_copy_diagnostics", CommandMode::Async, scope_args(),
                [](AppState& s, std::string const& project, std::optional<std::string> const& workspace) -> Answer {
                    auto scope = pc::validate_scope(project, workspace);
                    if (!scope) return std::unexpected(scope.error());
                    auto* manager = TRY(pc::manager_of(s));
                    // Uses the same diagnostics call as the command above and adds the manager's
                    // measurements to the payload.
                    return Json(pc::copy_payload_with_telemetry(manager->diagnostics(scope->project, scope->workspace),
                                                                manager->measurements()));
                });

    // Makes the handler for both job commands, which differ only in their trigger. The trigger is
    // captured by value because the handler lives on after this call returns.
    auto user_job = [](pc::JobTrigger trigger) {
        return [trigger](AppState& s, std::string const& project,
                         std::optional<std::string> const& workspace) -> Answer {
            auto scope = pc::validate_scope(project, workspace);
            if (!scope) return std::unexpected(scope.error());
            auto* manager = TRY(pc::manager_of(s));
            auto id = manager->enqueue_user_job(scope->project, scope->workspace, trigger);
            if (!id) return std::unexpected(pc::ipc_error(id.error()));
            // The answer is the id from enqueueing, not the outcome of the job.
            return Json(*id);
        };
    };
    add_command(r, "project_context_update_now", CommandMode::Async, scope_args(),
                user_job(pc::JobTrigger::UserUpdate));
    add_command(r, "project_context_rebuild", CommandMode::Async, scope_args(), user_job(pc::JobTrigger::UserRebuild));

    // Takes no workspace, since the deletion is asked for by project alone; the path is therefore
    // checked directly and not as a scope.
    add_command(r, "project_context_delete_local_data", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& project) -> Answer {
                    auto checked = pc::validate_directory(project, "project");
                    if (!checked) return std::unexpected(checked.error());
                    auto* manager = TRY(pc::manager_of(s));
                    auto report = manager->delete_local_data(*checked);
                    if (!report) return std::unexpected(pc::ipc_error(report.error()));
                    return pc::storage::to_json(*report);
                });
}

}  // namespace ravel
