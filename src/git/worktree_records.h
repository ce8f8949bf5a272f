// Git's registry of the checkouts of a repository ("worktree list
// --porcelain"), parsed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_read.h"

namespace ravel::git {

/// One block of the registry listing.
struct WorktreeRecord {
    std::string path;
    std::optional<std::string> branch;  ///< "refs/heads/" removed; absent when detached or bare
    std::optional<std::string> head;
    bool is_main = false;  ///< the first record (the primary checkout)
    bool locked = false;
    bool managed = false;  ///< under one of the application's worktree roots
    bool prunable = false;
};

/// Decides the managed flag of a record from its path.
using ManagedPathTest = std::function<bool(std::string const& path)>;

/// Parses a listing; never fails.
std::vector<WorktreeRecord> parse_worktree_porcelain(std::string_view text, ManagedPathTest const& is_managed = {});

/// The registry as git lists it, or why git gave none. A folder that is not
/// there, or that git says is no repository, has no checkouts (an empty
/// list).
GitRead<std::vector<WorktreeRecord>> read_worktree_records(std::filesystem::path const& repo,
                                                           ManagedPathTest const& is_managed = {});

/// One live checkout that has a branch.
struct BranchCheckout {
    std::string branch;
    std::string path;
    bool is_main = false;
};

/// The branch map: every non-prunable record with a branch, in registry
/// order, or why git gave no answer.
GitRead<std::vector<BranchCheckout>> read_branch_worktree_map(std::filesystem::path const& repo);

}  // namespace ravel::git
