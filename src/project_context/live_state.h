// The live state of a workspace's repository: branch, HEAD, operation in
// progress, changed paths with their fingerprints and the dirty generation,
// read within fixed git limits and, for agent turns, a small time budget.
// Changed paths come from porcelain v2 status, with a v1 fallback; every
// fingerprint is read through the opened descriptor and refused outside the
// root (contained_bounded_fingerprint).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "project_context/session_runtime.h"

namespace ravel {
class TaskPool;
}

namespace ravel::project_context {

/// What a collection found about a working copy; paths are project-relative.
struct LiveRepositoryState {
    std::string project_key;
    std::string workspace_key;
    std::vector<std::string> staged;
    std::vector<std::string> unstaged;
    std::vector<std::string> deleted;
    std::vector<std::pair<std::string, std::string>> renamed;  ///< (from, to)
    std::vector<std::string> untracked;
    std::vector<std::string> unreadable;           ///< paths of interest not fingerprinted
    std::optional<std::string> branch;             ///< none when detached or unknown
    std::optional<std::string> head;               ///< none when unborn or outside git
    std::optional<std::string> operation;          ///< "rebase", "merge", "cherry_pick", "revert", "bisect"
    std::map<std::string, std::string> fingerprints;
    std::uint64_t index_generation = 0;
    std::uint64_t workspace_generation = 0;        ///< 0: none
    std::int64_t dirty_generation = 0;             ///< 0: clean
    bool is_git = false;
    bool detached = false;
    bool incomplete = true;
    // What the verification bookkeeping of agent turns binds a checkout to.
    bool gathered = false;                 ///< git's status answered
    std::string status_digest;             ///< hash of that status text
    std::vector<std::string> dirty_paths;  ///< changed_paths() when gathered

    /// staged, unstaged, deleted, both sides of renames, untracked; once each.
    std::vector<std::string> changed_paths() const;
    bool operator==(LiveRepositoryState const&) const = default;
};

namespace live_state {

/// Where a running collection publishes each finished stage.
struct PublicationCell;

/// The default state (incomplete, nothing read).
LiveRepositoryState empty_state();
/// The default state with the descriptor's keys and git flag.
LiveRepositoryState empty_state(ProjectDescriptor const& descriptor);

/// Reads the whole live state (at most three git runs of git_limit each, at
/// most path_cap files fingerprinted), publishing each stage into the cell.
LiveRepositoryState collect_core(ProjectDescriptor const& descriptor, std::vector<std::string> const& paths_of_interest,
                                 bool include_untracked, std::size_t path_cap, std::uint64_t index_generation,
                                 std::chrono::milliseconds git_limit, PublicationCell* cell = nullptr);

/// collect_core on a pool task (untracked included, 64 paths); waits at most
/// the budget and answers what was published by then, incomplete when the
/// worker had not finished. The worker is never waited for past the budget.
LiveRepositoryState snapshot(TaskPool& pool, ProjectDescriptor const& descriptor, std::vector<std::string> const& paths,
                             std::chrono::milliseconds budget);

/// The git directory of the working tree holding a folder (".git" folder or
/// "gitdir:" file), searched up through at most 24 parents.
std::optional<std::filesystem::path> resolve_git_dir(std::filesystem::path const& folder);
/// The operation in progress in a git directory.
std::optional<std::string> detect_merge_state(std::filesystem::path const& git_dir);
/// The fingerprint of a file whose real path, once opened, lies inside root;
/// pipes and devices never stall it, links out of root are never read.
std::optional<std::string> contained_bounded_fingerprint(std::filesystem::path const& root,
                                                         std::filesystem::path const& path);

}  // namespace live_state

}  // namespace ravel::project_context
