// The shell-command check: the manifest's command run by the command shell
// in the project folder, contained (own group, ledger record, killed with
// its group at the time limit and once the shell exits), judged by its exit
// status and optionally by a pattern over its standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "preflight/verification/check_outcome.h"
#include "process/subprocess.h"

namespace ravel::preflight::shell {

/// What a finished command produced.
struct ShellOutput {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

/// Judges a finished command: exit status first, then the "stdout matches"
/// rule when there is one.
CheckOutcome evaluate_output(std::string_view command, std::optional<std::string> const& success_when,
                             ShellOutput const& output);

/// Runs the command with the login-shell PATH in project_dir and judges it.
CheckOutcome check(std::string const& command, std::optional<std::string> const& success_when,
                   std::uint64_t timeout_ms, std::filesystem::path const& project_dir);

}  // namespace ravel::preflight::shell
