// Finding the Codex CLI and reading its version: the program's PATH, the
// user's login shell, then the usual install directories; a found executable
// counts only when "--version" runs successfully.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/claude_code/cli_probe.h"

namespace ravel::agents::codex::binary_detect {

/// What detection found.
struct CodexStatus {
    std::optional<std::string> version;         ///< the trimmed "--version" output
    std::optional<std::string> parsed_version;  ///< its version number
    std::optional<std::string> binary_path;
    bool installed = false;
};

/// The first candidate that exists, checked; the not-installed status when
/// none exists or the check fails. Blocking.
CodexStatus detect_codex(claude_code::ProbeEnvironment const& env = claude_code::ProbeEnvironment::system());
/// The first candidate that exists, in search order (own PATH, login shell,
/// ~/.local/bin, ~/.npm-global/bin, nvm's Node versions newest first,
/// /usr/local/bin, /opt/homebrew/bin); not checked.
std::optional<std::filesystem::path> find_codex_candidate();
/// Runs "{path} --version" (own process group, 5 s deadline); none when the
/// path has no metadata, the run fails to start, does not end in time, or
/// exits with failure. A successful run is kept for the process's lifetime,
/// keyed by the resolved path, and reused while that file keeps its device,
/// inode, size and change times and this process's environment is the same;
/// a changed or replaced CLI is run again.
std::optional<CodexStatus> validate_binary(
    std::string const& path, claude_code::ProbeEnvironment const& env = claude_code::ProbeEnvironment::system());
/// The last word of text that reads as a version ("0.46.0", "1.2"), its first
/// three dot-separated parts.
std::optional<std::string> parse_version_string(std::string_view text);

}  // namespace ravel::agents::codex::binary_detect
