// Finding the Claude Code CLI on this machine and reading its version: the
// candidate places in order (login shell, PATH, the usual per-user and
// system folders), the version run, and the validation of a path the user
// chose. Nothing here fails: every failure becomes an absence or a verdict.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_code/claude_status.h"
#include "agents/claude_code/cli_probe.h"
#include "process/semver.h"

namespace ravel::agents::claude_code {

/// The executable name looked up.
inline constexpr std::string_view kClaudeExecutableName = "claude";

/// Where detection looks, in this order.
struct DetectionPlaces {
    /// The login shell's answer for a command name (none: not found).
    std::function<std::optional<std::filesystem::path>(std::string_view)> login_shell;
    std::optional<std::string> path_value;  ///< the PATH searched for an executable file
    std::optional<std::filesystem::path> home;
    std::vector<std::filesystem::path> fixed_paths;  ///< system places, each taken if it exists

    /// This process: the login-shell lookup, its PATH, its home directory,
    /// "/usr/local/bin/claude" and "/opt/homebrew/bin/claude".
    static DetectionPlaces of_this_process();
};

/// The first candidate that exists: the login shell's answer, the first
/// executable file in PATH, then under the home directory ".local/bin/claude",
/// ".npm-global/bin/claude" and "bin/claude" of each ".nvm/versions/node"
/// entry (in listing order), then the fixed paths.
std::optional<std::filesystem::path> find_claude_binary(DetectionPlaces const& places);

/// Detection with the version read: installed with the "not checked yet"
/// verdict, or the not-installed record.
ClaudeStatus detect_claude();
ClaudeStatus detect_claude(DetectionPlaces const& places, ProbeEnvironment const& env);

/// The record for a path the user chose: none when the path does not exist
/// or its version run does not succeed.
std::optional<ClaudeStatus> validate_claude_binary(std::string const& path);
std::optional<ClaudeStatus> validate_claude_binary(std::string const& path, ProbeEnvironment const& env);

/// The trimmed standard output of `{path} --version` after a successful
/// exit within the probe limit (the run is registered in the ledger and
/// killed at the deadline).
std::optional<std::string> get_claude_version(std::filesystem::path const& path);
std::optional<std::string> get_claude_version(std::filesystem::path const& path, ProbeEnvironment const& env);

/// get_claude_version followed by parse_version.
std::optional<SemVer> parsed_binary_version(std::filesystem::path const& path);

}  // namespace ravel::agents::claude_code
