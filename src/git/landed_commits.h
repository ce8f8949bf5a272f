// What a git command that moves the checked-out branch left behind, read
// back after it ran: the commit it made on the commit it was to build on, and
// the last move of the ref HEAD names as that ref's own log records it. A
// write that hands its step to git's porcelain (a merge, an amend, a pull)
// proves with these that git acted on the state the user reviewed, and finds
// what to take back when it did not.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ravel::git {

/// A commit with its parents, in order.
struct CommitParents {
    std::string commit;
    std::vector<std::string> parents;
};

/// The commit on tip's first-parent line whose first parent is base (tip
/// itself, or one a few commits below it when more were made on top), or
/// none when base is not on that line close to tip.
std::optional<CommitParents> commit_made_on(std::filesystem::path const& checkout, std::string const& tip,
                                            std::string const& base);

/// The parents of commit, or none when it cannot be read.
std::optional<std::vector<std::string>> commit_parents(std::filesystem::path const& checkout,
                                                       std::string const& commit);

/// The last move of the ref HEAD names (none: a detached HEAD itself).
struct RefMove {
    std::optional<std::string> branch;  ///< the short branch name; none for a detached HEAD
    std::string from;                   ///< its value before the move, as its log records it
    std::string to;                     ///< its value now
    std::string subject;                ///< what its log says made the move ("commit: ...", "merge ...")
};

/// The last move of what HEAD names; none when HEAD names no commit, or the
/// ref keeps no log of an earlier value.
std::optional<RefMove> last_head_move(std::filesystem::path const& checkout);

}  // namespace ravel::git
