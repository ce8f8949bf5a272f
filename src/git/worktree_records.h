// Git's registry of the checkouts of a repository ("worktree list
// --porcelain"), parsed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// The lenient reader: every failure gives an empty list.
std::vector<WorktreeRecord> worktree_records(std::filesystem::path const& repo, ManagedPathTest const& is_managed = {});

/// One live checkout that has a branch.
struct BranchCheckout {
    std::string branch;
    std::string path;
    bool is_main = false;
};

/// The branch map: every non-prunable record with a branch, in registry order.
std::vector<BranchCheckout> branch_worktree_map(std::filesystem::path const& repo);

}  // namespace ravel::git
