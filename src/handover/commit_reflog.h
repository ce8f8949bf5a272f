// The reflog entry git commit writes when it moves a branch, for the commits
// the application writes itself with commit-tree and moves a branch to.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ravel::handover {

/// git commit's reflog message: its action (GIT_REFLOG_ACTION where the
/// application's environment sets it, else action: "commit" on a branch with
/// commits, "commit (merge)" for the commit that concludes a merge), ": " and
/// the message's first line.
inline std::string commit_reflog_message(std::string const& message, std::string_view action = "commit") {
    char const* set = std::getenv("GIT_REFLOG_ACTION");
    return fmt::format("{}: {}", set ? std::string_view(set) : action, message.substr(0, message.find('\n')));
}

}  // namespace ravel::handover
