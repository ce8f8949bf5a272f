// Finding the Codex CLI and reading its version: the program's PATH, the
// user's login shell, then the usual install directories; a found executable
// counts only when "--version" runs successfully.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
CodexStatus detect_codex();
/// Runs "{path} --version"; none when the path has no metadata, the run
/// fails to start, or it exits with failure.
std::optional<CodexStatus> validate_binary(std::string const& path);
/// The last word of text that reads as a version ("0.46.0", "1.2"), its first
/// three dot-separated parts.
std::optional<std::string> parse_version_string(std::string_view text);

}  // namespace ravel::agents::codex::binary_detect
