// The command-gate helper mode of the executable and the parent's half of its
// admission handshake. A gate never runs its shell command itself: it starts
// this executable in helper mode in a new process group, records that group,
// and only then writes the admission line that lets the helper start the
// shell. A helper whose parent dies first reads end of file and exits 125.
// The helper takes one command after the flag and runs the command shell with
// the PATH the parent started it with (the application's login-shell PATH),
// so no login shell runs per gate; it exits 126 when the shell cannot start.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "process/subprocess.h"

namespace ravel {

/// The first argument that selects the helper mode.
inline constexpr std::string_view kCommandGateHelperFlag = "--ravelthorn-command-gate-helper-v1";
/// The line the parent writes once it owns the helper's group: a 32-byte
/// versioned token word and a line feed.
inline constexpr std::string_view kCommandGateAdmissionLine = "RAVELTHORN-GATE-ADMISSION-V1-OK!\n";
static_assert(kCommandGateAdmissionLine.size() == 33);

/// Exit codes of the helper besides the command's own status.
inline constexpr int kCommandGateHelperRefused = 125;
inline constexpr int kCommandGateShellUnavailable = 126;

/// Reads this process's own arguments and standard input: nothing unless the
/// first argument after the program is exactly the helper flag; otherwise the
/// helper's work is done and the process must exit with the returned code.
/// Called first thing by both executables' entry points.
std::optional<int> command_gate_helper_exit_code();
/// The same over given raw arguments (the program first) and an input fd.
std::optional<int> command_gate_helper_exit_code_for(std::vector<std::string> const& args, int stdin_fd);

/// The parent's side of the admission: the write end of the helper's
/// standard input. Dropping it unreleased closes the pipe, a refusal.
class UnixCommandGateBarrier {
public:
    /// The helper's process description (this executable, the flag and the
    /// command); the caller adds directory, environment, streams and group.
    /// "Cannot resolve Ravelthorn command gate helper executable: {}".
    static std::expected<SpawnOptions, std::string> helper_command(std::string const& command);
    /// Takes the standard-input pipe out of the spawned helper.
    /// "Command gate admission pipe was not created".
    static std::expected<UnixCommandGateBarrier, std::string> attach(Child& child);
    /// Writes the whole admission line, then closes the pipe (on every path).
    /// "Cannot release command gate admission barrier: {}".
    std::expected<void, std::string> release() &&;

    UnixCommandGateBarrier(UnixCommandGateBarrier&&) noexcept = default;
    UnixCommandGateBarrier& operator=(UnixCommandGateBarrier&&) noexcept = default;

private:
    explicit UnixCommandGateBarrier(UniqueFd pipe) : pipe_(std::move(pipe)) {}
    UniqueFd pipe_;
};

/// The program a gate re-executes as its helper: this process's own image.
/// Tests may point it elsewhere; an empty path restores the default.
void set_command_gate_helper_program_for_testing(std::string path);

}  // namespace ravel
