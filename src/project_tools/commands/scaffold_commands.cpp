/*
 * Registers the commands that list, check and verify templates, install prerequisites, and create
 * projects from a template, a command-line tool or a git repository. Each lambda gathers what its
 * function needs and passes the result or the error back. The resource folder and the telemetry
 * port are looked up anew on each call that uses them, so nothing is cached between calls.
 */
#include "project_tools/commands/scaffold_commands.h"

#include <cstdlib>

#include "app_state/app_state.h"
#include "core/environment_paths.h"
#include "project_tools/clone_project.h"
#include "project_tools/prerequisites.h"
#include "project_tools/scaffold_flows.h"
#include "project_tools/template_verification.h"
#include "shell/command.h"
#include "shell/commands/lifecycle_commands.h"

namespace ravel {

namespace {

/// The resources beside the executable; RAVELTHORN_RESOURCE_DIR points tests
/// at a catalogue of their own.
std::expected<std::filesystem::path, std::string> scaffold_resource_dir() {
    // The lookup has three outcomes: a failure, which is returned as an error and does not fall
    // back to the default; a folder, which is used; and no value, which leads to the application's
    // own resources.
    auto given = find_environment_path("RAVELTHORN_RESOURCE_DIR");
    if (!given) return std::unexpected(given.error().text());
    // The first dereference opens the expected and the second the optional inside it, so the path
    // can be moved out instead of copied.
    if (*given) return std::move(**given);
    return application_resource_dir();
}

// A missing resource folder does not stop this function: the error travels inside the environment,
// and the scaffold flow receives it in place of a path.
ScaffoldEnvironment scaffold_environment(AppState& state) {
    // The port is copied out while the lock is held. The lock is a temporary that ends with this
    // statement, so it is not held while the resource folder is looked up or the scaffold runs.
    // The port may be empty.
    std::optional<std::uint16_t> port = *state.telemetry_receiver_port.lock();
    return ScaffoldEnvironment{scaffold_resource_dir(), port};
}

}  // namespace

void register_scaffold_commands(CommandRegistry& r) {
    add_command(r, "list_templates", CommandMode::Async, args(app("app")),
                [](Shell&) -> std::expected<std::vector<TemplateEntry>, std::string> {
                    // The folder lookup's result is handed over unopened, so its error takes the
                    // same way out as a failure to load the registry.
                    auto registry = load_bundled_registry(scaffold_resource_dir());
                    if (!registry) return std::unexpected(registry.error());
                    return std::move(registry->templates);
                });

    add_command(r, "check_template_prerequisites", CommandMode::Async,
                args(arg<std::vector<PrerequisiteCheck>>("checks")),
                [](std::vector<PrerequisiteCheck> const& checks) { return check_template_prerequisites(checks); });

    add_command(r, "install_prerequisite", CommandMode::Async, args(arg<std::string>("command")),
                [](std::string const& command) { return install_prerequisite(command); });

    add_command(r, "verify_template", CommandMode::Async, args(app("app"), arg<std::string>("templateId")),
                [](Shell& app, std::string const& template_id) {
                    return verify_template(app, scaffold_resource_dir(), template_id);
                });

    add_command(r, "scaffold_from_template", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("templateId"),
                     arg<std::string>("projectPath"), arg<std::string>("projectName")),
                [](Shell& app, AppState& state, std::string const& template_id, std::string const& project_path,
                   std::string const& project_name) {
                    // The environment is built for this call alone, so a port that has changed
                    // since the last scaffold is picked up.
                    return scaffold_from_template(app, scaffold_environment(state), template_id, project_path,
                                                  project_name);
                });

    // Four strings stand side by side here, so a changed order in the argument list, the lambda or
    // the call would still compile; all three must be kept in step.
    add_command(r, "scaffold_from_cli", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("templateId"),
                     arg<std::string>("cliCommand"), arg<std::string>("projectPath"), arg<std::string>("projectName"),
                     arg<std::vector<std::string>>("postCommands")),
                [](Shell& app, AppState& state, std::string const& template_id, std::string const& cli_command,
                   std::string const& project_path, std::string const& project_name,
                   std::vector<std::string> const& post_commands) {
                    return scaffold_from_cli(app, scaffold_environment(state), template_id, cli_command,
                                             project_path, project_name, post_commands);
                });

    add_command(r, "clone_from_git", CommandMode::Async,
                args(app("app"), arg<std::string>("repoUrl"), arg<std::string>("projectPath"),
                     arg<std::string>("projectName"), arg<bool>("installDeps"), arg<bool>("generateClaudeMd")),
                [](Shell& app, std::string const& repo_url, std::string const& project_path,
                   std::string const& project_name, bool install_deps, bool generate) {
                    // The request is filled by position. Its last two fields are both flags, the
                    // install first and CLAUDE.md second, so swapping them would go unnoticed:
                    // true, false means install the dependencies but write no CLAUDE.md.
                    return clone_from_git(app, CloneRequest{repo_url, project_path, project_name, install_deps,
                                                            generate});
                });
}

}  // namespace ravel
