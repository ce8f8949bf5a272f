// Finding the OpenCode CLI, reading its version and judging it against the
// one release the application supports; the status the front end shows and
// the gate of managed sessions. Stateless: every call searches and runs the
// executable again.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/opencode/cli_detection.h"
#include "json/json_fwd.h"

namespace ravel::agents::acp::opencode {

/// The executable's name.
inline constexpr char kOpenCodeExecutable[] = "opencode";
/// The supported range: exactly one release.
inline constexpr char kOpenCodeMinVersion[] = "1.17.18";
inline constexpr char kOpenCodeTestedMaxVersion[] = "1.17.18";

/// What detection found.
struct OpenCodeStatus {
    bool installed = false;
    std::optional<std::string> version;         ///< the trimmed "--version" output
    std::optional<std::string> parsed_version;  ///< the version number in it
    std::optional<std::string> binary_path;
    SupportLevel support = SupportLevel::NotInstalled;
    std::string min_version = kOpenCodeMinVersion;
    std::string tested_max_version = kOpenCodeTestedMaxVersion;

    /// Nothing found: installed false, no fields, NotInstalled.
    static OpenCodeStatus not_installed();
    bool operator==(OpenCodeStatus const&) const = default;
};

/// The reply of check_opencode_status: "installed", "version",
/// "parsed_version", "binary_path", "support", "min_version",
/// "tested_max_version" in this order, absent values as null.
Json opencode_status_to_json(OpenCodeStatus const& status);

/// Where the search looks after the override. system() is this process's
/// view; tests name their own places.
struct OpenCodeSearch {
    std::optional<std::string> process_path;  ///< PATH; none skips that step
    std::optional<std::filesystem::path> home;
    /// The login shell's answer for an executable name.
    std::function<std::optional<std::filesystem::path>(std::string_view)> login_shell_lookup;
    /// The last candidates (/usr/local/bin/opencode, /opt/homebrew/bin/opencode).
    std::vector<std::filesystem::path> fixed_candidates;
    std::chrono::milliseconds version_limit = kCliVersionRunLimit;

    static OpenCodeSearch system();
};

/// The executable: the override when the path exists, else the first of the
/// own PATH, the login shell, ~/.local/bin, ~/.npm-global/bin, each
/// ~/.nvm/versions/node/*/bin (in listing order), the fixed candidates.
std::optional<std::filesystem::path> locate_binary(std::optional<std::string> const& override_path);
std::optional<std::filesystem::path> locate_binary(std::optional<std::string> const& override_path,
                                                   OpenCodeSearch const& search);

/// The `binaryOverride` of the settings' `opencode` section; nothing when the
/// settings cannot be read.
std::optional<std::string> settings_binary_override();

/// "{path} --version": its trimmed standard output when it exited with status
/// 0 and printed something; nothing otherwise.
std::optional<std::string> probe_version(std::string const& executable,
                                         std::chrono::milliseconds limit = kCliVersionRunLimit);

/// The support level of a parsed version against the one supported release.
SupportLevel classify_support(std::optional<std::string> const& version);

/// Locates, probes and classifies; never fails.
OpenCodeStatus detect(std::optional<std::string> const& override_path);
OpenCodeStatus detect(std::optional<std::string> const& override_path, OpenCodeSearch const& search);

/// The parsed version of detect().
std::optional<std::string> probe_parsed_version(std::optional<std::string> const& override_path);

/// Before a managed session starts: the executable must report exactly the
/// supported release; else the error text the session start reports.
std::expected<void, std::string> validate_managed_binary(std::string const& executable,
                                                         std::chrono::milliseconds limit = kCliVersionRunLimit);

}  // namespace ravel::agents::acp::opencode
