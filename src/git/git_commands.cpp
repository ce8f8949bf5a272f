/*
 * Binds the command names the front end calls to the git view functions, turning path strings into
 * file system paths on the way. register_git_commands adds each command with its mode, its
 * argument list and a handler that returns the view's own result. The Async handlers go through
 * guarded, which turns an escaped exception into an error answer, while the Sync ones call their
 * function directly. The handlers keep no reference to the registry, and only those for the diff
 * and for cancelling a remote operation are given the Shell.
 */
#include "git/git_commands.h"

#include <spdlog/spdlog.h>

#include "runtime/panic.h"
#include "git/branch_graph.h"
#include "git/conflict_state.h"
#include "git/diff_view.h"
#include "git/handover_evidence.h"
#include "git/kept_readings.h"
#include "git/log_view.h"
#include "git/remote_progress.h"
#include "git/source_changes.h"
#include "git/status_view.h"
#include "shell/command.h"

namespace ravel {

namespace {

using Path = std::filesystem::path;

// The asynchronous views answer an error when their work fails as a whole
// (an escaped exception), after logging the failure: never a record of a
// repository git did not give.
template <class F, class Fallback>
auto guarded(F&& work, Fallback&& fallback) -> decltype(work()) {
    // Only exceptions are caught here: an error that work returns as a value passes through
    // unchanged. The fallback's result has to convert to work's return type.
    try {
        return work();
    } catch (...) {
        // The text is taken inside the catch block, while the exception is still the current one.
        // Nothing catches what the fallback itself throws.
        return fallback(current_exception_text());
    }
}

}  // namespace

void register_git_commands(CommandRegistry& r) {
    using namespace git;

    // The entries in args stand in the order of the handler's parameters, so a new argument goes
    // into both at the same place.
    add_command(r, "get_git_status", CommandMode::Async, args(arg<std::string>("projectPath")),
                [](std::string const& project) {
                    using Answer = std::expected<GitStatusInfo, std::string>;
                    // Capturing project by reference holds because guarded calls work before it
                    // returns. An exception with the text "no memory" is answered as "The Git
                    // status could not be read: no memory".
                    return guarded([&] { return get_git_status_blocking(Path(project)); },
                                   [](std::string const& e) -> Answer {
                                       spdlog::warn("[git] status worker failed: {}", e);
                                       return std::unexpected("The Git status could not be read: " + e);
                                   });
                });
    add_command(r, "get_git_branch", CommandMode::Async, args(arg<std::string>("projectPath")),
                [](std::string const& project) {
                    using Answer = std::expected<GitBranchInfo, std::string>;
                    return guarded([&] { return get_git_branch_blocking(Path(project)); },
                                   [](std::string const& e) -> Answer {
                                       spdlog::warn("[git] branch worker failed: {}", e);
                                       return std::unexpected("The Git branch could not be read: " + e);
                                   });
                });
    add_command(r, "get_git_log", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<std::uint32_t>("maxCommits")),
                [](std::string const& project, std::uint32_t max) { return get_git_log(Path(project), max); });
    add_command(r, "get_git_diff", CommandMode::Sync,
                args(app("app"), arg<std::string>("projectPath"), arg<std::optional<std::uint64_t>>("maxBytes")),
                [](Shell& shell, std::string const& project, std::optional<std::uint64_t> max) {
                    // The kept readings are looked up in the shell's state at each call and lent
                    // to get_git_diff as a plain pointer. A maxBytes that was not given arrives
                    // there as an empty optional.
                    return get_git_diff(Path(project), max, shell.state<KeptReadings>().get());
                });

    // Builds the handler shared by the two source change commands, which differ only in the
    // collector. The collector is captured by value because the handler is called after this
    // function, and source_changes with it, is gone.
    auto source_changes = [](auto collect) {
        return [collect](std::string const& project) {
            using Answer = std::expected<WorktreeSourceChanges, std::string>;
            // Naming Answer fixes guarded's return type, so a collector's result and the
            // fallback's error come out as the same type.
            return guarded([&]() -> Answer { return collect(Path(project)); },
                           [](std::string const& e) -> Answer {
                               return std::unexpected("Worktree source inspection failed: " + e);
                           });
        };
    };
    add_command(r, "get_worktree_source_changes", CommandMode::Async, args(arg<std::string>("projectPath")),
                source_changes([](Path const& p) { return collect_worktree_source_changes(p); }));
    add_command(r, "get_worktree_source_changes_light", CommandMode::Async, args(arg<std::string>("projectPath")),
                source_changes([](Path const& p) { return collect_worktree_source_changes_light(p); }));

    // The expected source branch comes before the base branch here, the reverse of
    // get_merge_commit_range below. Both are strings, so the compiler would not notice a swap.
    add_command(r, "get_merge_handover_git_evidence", CommandMode::Sync,
                args(arg<std::string>("worktreePath"), arg<std::string>("expectedSourceBranch"),
                     arg<std::string>("baseBranch"), arg<std::uint32_t>("maxCommits")),
                [](std::string const& worktree, std::string const& expected, std::string const& base,
                   std::uint32_t max) { return get_merge_handover_git_evidence(Path(worktree), expected, base, max); });
    // Base first, then source, in the argument list, the handler and the call alike.
    add_command(r, "get_merge_commit_range", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<std::string>("baseBranch"), arg<std::string>("sourceBranch"),
                     arg<std::uint32_t>("maxCommits")),
                [](std::string const& project, std::string const& base, std::string const& source,
                   std::uint32_t max) { return get_merge_commit_range(Path(project), base, source, max); });

    add_command(r, "get_branch_graph", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<std::uint32_t>("maxCommits")),
                [](std::string const& project, std::uint32_t max) { return get_branch_graph(Path(project), max); });
    // This command and the three after it pass on one path and return the function's result as it
    // is. With no guarded around them, an exception leaves the handler.
    add_command(r, "list_branches", CommandMode::Sync, args(arg<std::string>("projectPath")),
                [](std::string const& project) { return list_branches(Path(project)); });
    add_command(r, "list_branches_detailed", CommandMode::Sync, args(arg<std::string>("projectPath")),
                [](std::string const& project) { return list_branches_detailed(Path(project)); });
    add_command(r, "get_conflict_state", CommandMode::Sync, args(arg<std::string>("projectPath")),
                [](std::string const& project) { return get_conflict_state(Path(project)); });
    add_command(r, "get_upstream_status", CommandMode::Sync, args(arg<std::string>("projectPath")),
                [](std::string const& project) { return get_upstream_status(Path(project)); });
    // There is no projectPath: the call gets the Shell and the id, so the id alone has to tell one
    // operation from another.
    add_command(r, "cancel_git_remote_operation", CommandMode::Sync,
                args(app("app"), arg<std::string>("operationId")),
                [](Shell& shell, std::string const& id) { return cancel_git_remote_operation(shell, id); });
}

}  // namespace ravel
