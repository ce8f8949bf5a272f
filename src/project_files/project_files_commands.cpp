#include "project_files/project_files_commands.h"

#include <chrono>

#include "agent_config/mcp_config.h"
#include "providers/service_endpoints.h"
#include "app_state/app_state.h"
#include "project_files/capability_probe.h"
#include "project_files/capability_record.h"
#include "project_files/live_fire.h"
#include "project_files/file_operations.h"
#include "project_files/project_listing.h"
#include "project_files/task_list.h"
#include "task_board_sync/shared_board/shared_task_save.h"
#include "task_collaboration/collaboration_services.h"
#include "runtime/own_task.h"
#include "settings/app_settings.h"
#include "settings/settings_store.h"
#include "shell/command.h"
#include "worktree/integration_guard.h"

namespace ravel {

namespace {

namespace pf = project_files;

// Saves of a shared board's tasks go through the board's signed changes.
task_sync::SharedTaskSaveStep shared_task_save(task_collaboration::TaskCollaborationServices& services) {
    return [&services](ProjectTask const& task, std::int64_t now) {
        return task_board_sync::save_shared_project_task_v2_if_managed(services, task, now);
    };
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs a write while the repository mutation guard holds the given paths;
// the guard's refusal is the answer and nothing is touched.
template <class F>
auto guarded_write(AppState& state, std::vector<std::string> paths, F write) -> decltype(write()) {
    auto guard = worktree::acquire_unsupervised_repository_mutation_guard(state, paths);
    if (!guard) return std::unexpected(std::move(guard.error()));
    return write();
}

// The body's answer, or "{failure_text}{task failure}" when its task failed.
template <class T>
std::expected<T, std::string> on_own_task(TaskPool& pool, std::string_view failure_text,
                                          std::function<std::expected<T, std::string>()> work) {
    auto outcome = run_on_own_task(pool, std::move(work));
    if (!outcome) return std::unexpected(std::string(failure_text) + outcome.error());
    return std::move(*outcome);
}

void register_listing_commands(CommandRegistry& r) {
    add_command(r, "read_file_tree", CommandMode::Sync, args(arg<std::string>("rootPath")),
                [](std::string const& root) { return pf::read_file_tree(root); });
    add_command(r, "read_project_directory", CommandMode::Async,
                args(app_context("app"), arg<std::string>("rootPath"),
                     arg<std::string>("relativePath", nul_answer("Invalid project-relative path")),
                     arg<std::optional<std::string>>("baseTreeSha")),
                [](CommandContext ctx, std::string root, std::string relative, std::optional<std::string> sha) {
                    return on_own_task<std::vector<pf::ProjectDirectoryEntry>>(
                        ctx.pool, "Project directory task failed: ",
                        [&] { return pf::read_project_directory_inner(root, relative, sha); });
                });
    add_command(r, "read_project_file_index", CommandMode::Async,
                args(app_context("app"), arg<std::string>("rootPath"), arg<std::uint64_t>("limit")),
                [](CommandContext ctx, std::string root, std::uint64_t limit) {
                    return on_own_task<pf::ProjectFileIndex>(
                        ctx.pool, "Project file index task failed: ",
                        [&] { return pf::read_project_file_index_inner(root, limit); });
                });
}

void register_file_operation_commands(CommandRegistry& r) {
    // A path holding a NUL byte is answered with each command's own text,
    // before anything else happens.
    constexpr NulAnswer kBadFile = nul_answer("Invalid file path");
    add_command(r, "create_directory", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("dirPath", nul_answer("Invalid directory path"))),
                [](AppState& s, std::string const& dir) {
                    return guarded_write(s, {dir}, [&] { return pf::create_directory_inner(dir); });
                });
    add_command(r, "create_file", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("filePath", kBadFile)),
                [](AppState& s, std::string const& file) {
                    return guarded_write(s, {file}, [&] { return pf::create_file_inner(file); });
                });
    add_command(r, "duplicate_file", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("filePath", nul_answer("File does not exist: {}"))),
                [](AppState& s, std::string const& file) {
                    return guarded_write(s, {file}, [&] { return pf::duplicate_file_inner(file); });
                });
    add_command(r, "delete_file", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("filePath", kBadFile)),
                [](AppState& s, std::string const& file) {
                    return guarded_write(s, {file}, [&] { return pf::delete_file_inner(file); });
                });
    add_command(r, "rename_file", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("oldPath", kBadFile), arg<std::string>("newPath", kBadFile)),
                [](AppState& s, std::string const& from, std::string const& to) {
                    return guarded_write(s, {from, to}, [&] { return pf::rename_file_inner(from, to); });
                });
    add_command(r, "write_file_content", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("filePath", kBadFile), arg<std::string>("content")),
                [](AppState& s, std::string const& file, std::string const& content) {
                    return guarded_write(s, {file}, [&] { return pf::write_file_content_inner(file, content); });
                });
    add_command(r, "read_file_content", CommandMode::Sync, args(arg<std::string>("filePath", nul_answer("File not found: {}"))),
                [](std::string const& file) { return pf::read_file_content(file); });
    add_command(r, "reveal_in_file_manager", CommandMode::Async, args(app("shell"), arg<std::string>("filePath", kBadFile)),
                [](Shell& shell, std::string const& file) -> std::expected<void, std::string> {
                    if (auto valid = pf::validate_openable_path(file); !valid) return valid;
                    if (auto shown = shell.reveal_path(file); !shown)
                        return std::unexpected("Failed to reveal " + file + ": " + shown.error());
                    return {};
                });
    add_command(r, "open_in_default_app", CommandMode::Async, args(app("shell"), arg<std::string>("filePath", kBadFile)),
                [](Shell& shell, std::string const& file) -> std::expected<void, std::string> {
                    if (auto valid = pf::validate_openable_path(file); !valid) return valid;
                    if (!shell.open_external(file))
                        return std::unexpected("Failed to open " + file + ": no application could open it");
                    return {};
                });
}

void register_task_commands(CommandRegistry& r) {
    add_command(r, "list_project_tasks", CommandMode::Async,
                args(state<AppState>("state"), arg<std::optional<std::string>>("projectPath")),
                [](AppState& s, std::optional<std::string> const& path) { return pf::list_tasks(*s.db, path); });
    add_command(r, "save_project_task", CommandMode::Async,
                args(state<AppState>("state"), state<task_collaboration::TaskCollaborationServices>("collaboration"),
                     arg<ProjectTask>("task")),
                [](AppState& s, task_collaboration::TaskCollaborationServices& c, ProjectTask task) {
                    return pf::save_task(s, std::move(task), now_seconds(), shared_task_save(c));
                });
    add_command(r, "set_project_task_status", CommandMode::Async,
                args(state<AppState>("state"), state<task_collaboration::TaskCollaborationServices>("collaboration"),
                     arg<std::string>("id"), arg<std::string>("status")),
                [](AppState& s, task_collaboration::TaskCollaborationServices& c, std::string const& id,
                   std::string const& status) {
                    return pf::set_task_status(s, id, status, now_seconds(), shared_task_save(c));
                });
    add_command(r, "complete_project_tasks_atomic", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::vector<ProjectTaskCompletion>>("completions")),
                [](AppState& s, std::string const& path, std::vector<ProjectTaskCompletion> const& completions) {
                    return pf::complete_project_tasks_atomic_impl(*s.db, path, completions, now_seconds());
                });
}

// The provider hosts of the key checks: the "providerEndpoints" entries.
pf::LiveFireHosts live_fire_hosts() {
    namespace ap = ::ravel::providers;
    auto settings = get_settings();
    if (!settings) return {};
    auto const endpoints = ap::ServiceEndpoints::from_settings(*settings);
    return pf::LiveFireHosts{endpoints.base(ap::endpoint::kAnthropic), endpoints.base(ap::endpoint::kOpenAi),
                             endpoints.base(ap::endpoint::kGemini)};
}

void register_capability_commands(CommandRegistry& r) {
    add_command(r, "read_project_capabilities", CommandMode::Sync, args(arg<std::string>("projectPath")),
                [](std::string const& project) { return pf::read_project_capabilities(project); });
    add_command(r, "write_project_capabilities", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<pf::ProjectCapabilitiesRecord>("record")),
                [](AppState& s, std::string const& project, pf::ProjectCapabilitiesRecord const& record) {
                    return pf::write_project_capabilities(s, project, record);
                });
    add_command(r, "probe_project_capabilities", CommandMode::Sync, args(arg<std::string>("projectPath")),
                [](std::string const& project) {
                    return pf::probe_project_capabilities(project, agent_config::claude_json_path(),
                                                          std::chrono::system_clock::now());
                });
    add_command(r, "live_fire_capabilities", CommandMode::Async,
                args(arg<std::string>("projectPath"), arg<std::vector<std::string>>("capabilityIds")),
                [](std::string const& project, std::vector<std::string> const& ids) {
                    return pf::live_fire_capabilities(project, ids, live_fire_hosts(), std::chrono::system_clock::now());
                });
}

}  // namespace

void register_project_files_commands(CommandRegistry& registry) {
    register_listing_commands(registry);
    register_file_operation_commands(registry);
    register_task_commands(registry);
    register_capability_commands(registry);
}

}  // namespace ravel
