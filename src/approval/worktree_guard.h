// The handover worktree guard: shell commands a project declares as
// post-merge actions (in the front matter of .ravelthorn/handover.md of its
// primary checkout) are refused in isolated worktrees.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ravel {
using Json = nlohmann::ordered_json;
}

namespace ravel::approval {

/// The most of `.ravelthorn/handover.md` the guard reads; a larger file is
/// read as an unreadable one.
inline constexpr std::size_t kGuardFileMaxBytes = 1 << 20;

/// The declared guard patterns of the project, in file order; empty when the
/// file is missing, unreadable (not a regular file, or larger than
/// kGuardFileMaxBytes), malformed or declares none. A named pipe there is
/// never waited on.
std::vector<std::string> load_guard_patterns(std::string const& project_path);

/// Nothing when the command matches no pattern as a whole word sequence,
/// else the refusal text told to the agent (naming the primary checkout).
std::optional<std::string> worktree_guard_decision(std::string_view command, std::vector<std::string> const& patterns,
                                                   std::string const& primary_checkout);

/// The command of an ACP permission request ("rawInput.command": a string,
/// or the string elements of an array joined with spaces), if any.
std::optional<std::string> extract_acp_command(Json const& tool_call);

}  // namespace ravel::approval
