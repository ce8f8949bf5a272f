// git's porcelain commands (merge, commit, amend, pull) act on whatever the
// checkout holds when git starts: a user who switched branch or committed
// just before had git act on a state nobody reviewed. What git made there is
// taken back, by compare-and-swap from the commit git made to the one it
// made it on, once git's own log of that ref shows the command made it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "git/landed_commits.h"
#include "handover/branch_move.h"

namespace ravel::git_write {

/// What git's last move of the ref HEAD names looks like when the command
/// made it.
struct LandedMove {
    std::string_view subject_prefix;  ///< how git's log names the command ("merge ", "commit: ", ...)
    /// Whether the new commit, with these parents, is what the command made
    /// from the ref's previous value.
    std::function<bool(git::RefMove const&, std::vector<std::string> const& parents)> made_by;
    handover::CheckoutFollows follows = handover::CheckoutFollows::Nothing;
};

/// Takes back git's last move of the ref HEAD names when it is the command's;
/// the move taken back, or why it was not.
std::expected<git::RefMove, std::string> take_back_landed_move(std::filesystem::path const& checkout,
                                                               LandedMove const& landed);

}  // namespace ravel::git_write
