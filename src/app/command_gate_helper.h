// The command-gate helper mode of the executable: recognised before anything
// else, it never starts the desktop application.
#pragma once

#include <optional>
#include <string_view>

namespace ravel {

/// The first argument that selects the helper mode.
inline constexpr std::string_view kCommandGateHelperFlag = "--ravelthorn-command-gate-helper-v1";

/// Nothing unless argv[1] is exactly the helper flag; then the exit code the
/// process must end with at once. The helper itself is not part of this
/// build yet: it answers 125 (a refused admission) with one line on standard
/// error.
std::optional<int> command_gate_helper_exit_code(int argc, char const* const* argv);

}  // namespace ravel
