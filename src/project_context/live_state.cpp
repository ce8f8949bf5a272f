#include "project_context/live_state.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

#include "git/git_runner.h"
#include "project_context/verification_command.h"
#include "runtime/own_task.h"
#include "runtime/task_pool.h"

namespace ravel::project_context::live_state {

namespace {

// The state the worker fills and the waiter reads.
struct SharedLiveState {
    std::mutex mutex;
    LiveRepositoryState state;
};

LiveRepositoryState read_state(SharedLiveState& shared) {
    std::lock_guard lock(shared.mutex);
    return shared.state;
}

// One git run: "status --porcelain=v2 --branch" names the commit and the
// branch in its headers and lists every changed path.
LiveRepositoryState gather_live_state(std::string const& workspace, std::vector<std::string> const& paths) {
    LiveRepositoryState state;
    std::vector<std::string> args = {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=normal"};
    if (!paths.empty()) {
        args.emplace_back("--");
        args.insert(args.end(), paths.begin(), paths.end());
    }
    auto status = git::run_git_capture_read_only(std::filesystem::path(workspace), args);
    if (!status) return state;  // outside git, or git failed: nothing gathered
    std::string_view const text(*status);
    // Fields before the path: ordinary changes 8, renames and copies 9
    // (their source path follows as a field of its own), conflicts 10.
    auto path_of = [](std::string_view entry, int fields_before) -> std::string_view {
        std::size_t pos = 0;
        for (int i = 0; i < fields_before && pos != std::string_view::npos; ++i) {
            pos = entry.find(' ', pos);
            if (pos != std::string_view::npos) ++pos;
        }
        return pos == std::string_view::npos ? std::string_view{} : entry.substr(pos);
    };
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view const entry = text.substr(start, end - start);
        start = end + 1;
        if (entry.starts_with("# branch.oid ")) {
            std::string_view const oid = entry.substr(13);
            if (oid != "(initial)") state.head = std::string(oid);
        } else if (entry.starts_with("# branch.head ")) {
            std::string_view const head = entry.substr(14);
            if (head != "(detached)") state.branch = std::string(head);
        } else if (entry.starts_with("1 ")) {
            state.dirty_paths.emplace_back(path_of(entry, 8));
        } else if (entry.starts_with("2 ")) {
            state.dirty_paths.emplace_back(path_of(entry, 9));
            std::size_t const source_end = text.find('\0', start);  // the source path
            start = source_end == std::string_view::npos ? text.size() : source_end + 1;
        } else if (entry.starts_with("u ")) {
            state.dirty_paths.emplace_back(path_of(entry, 10));
        } else if (entry.starts_with("? ")) {
            state.dirty_paths.emplace_back(entry.substr(2));
        }
    }
    state.status_digest = fingerprint::text_hash(text);
    state.gathered = true;
    return state;
}

}  // namespace

LiveRepositoryState empty_state() { return LiveRepositoryState{}; }

LiveRepositoryState snapshot(TaskPool& pool, ProjectDescriptor const& descriptor, std::vector<std::string> const& paths,
                             std::chrono::milliseconds budget) {
    auto shared = std::make_shared<SharedLiveState>();
    auto worker = start_on_own_task(pool, [shared, workspace = descriptor.workspace_path, paths] {
        LiveRepositoryState gathered = gather_live_state(workspace, paths);
        std::lock_guard lock(shared->mutex);
        shared->state = std::move(gathered);
    });
    if (worker.wait_for(budget) == std::future_status::ready) {
        if (auto done = join_own_task(worker); !done) {
            spdlog::warn("project context live-state worker did not complete");
            spdlog::debug("[project-context] live-state worker: {}", done.error());
        }
    }
    return read_state(*shared);
}

}  // namespace ravel::project_context::live_state
