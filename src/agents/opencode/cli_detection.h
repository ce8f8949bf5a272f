// What the OpenCode and Grok Build detection share: the support level of a
// detected version, its classification against a supported range, and the
// bounded version runs of an executable.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::agents::acp {

/// How a detected CLI version stands against the supported range.
enum class SupportLevel {
    Supported,       ///< within [minimum, tested maximum]
    UntestedNewer,   ///< above the tested maximum, or no version could be read
    UnsupportedOld,  ///< below the minimum
    NotInstalled,    ///< no executable was found
};

/// "supported", "untested_newer", "unsupported_old", "not_installed".
std::string_view support_level_json_text(SupportLevel level);
/// The form messages show: "Supported", "UntestedNewer", ...
std::string_view support_level_name(SupportLevel level);

/// Classifies a parsed version: none, or not a three-part semantic version,
/// is UntestedNewer; below minimum UnsupportedOld; above tested_max
/// UntestedNewer; otherwise Supported.
SupportLevel classify_version_support(std::optional<std::string> const& parsed, std::string_view minimum,
                                      std::string_view tested_max);

/// How long a version run (or the login-shell look-up) may take before its
/// process group is killed.
inline constexpr std::chrono::milliseconds kCliVersionRunLimit{10000};

/// Runs the executable with args: standard input empty, both outputs
/// captured, this process's environment and directory, in a process group of
/// its own that is killed when the limit passes. Its standard output as read
/// when it exited with status 0; nothing when it could not start, failed or
/// ran out of time.
std::optional<std::string> run_cli_for_output(std::filesystem::path const& executable,
                                              std::vector<std::string> const& args,
                                              std::chrono::milliseconds limit = kCliVersionRunLimit);

}  // namespace ravel::agents::acp
