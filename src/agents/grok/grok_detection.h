// Finding the Grok Build CLI, reading its version from its JSON version
// report, judging it against the supported range and telling whether the user
// has signed in to the CLI; every place looked at is recorded for the status.
// Stateless.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/opencode/cli_detection.h"
#include "json/json_fwd.h"

namespace ravel::agents::acp::grok {

inline constexpr char kGrokExecutable[] = "grok";
inline constexpr char kGrokMinVersion[] = "1.0.0";
inline constexpr char kGrokTestedMaxVersion[] = "1.0.3";

/// Where the executable was found.
enum class GrokBinarySource { BinaryOverride, GrokBinDir, ProcessPath, DefaultInstall, LocalBin, RefreshedPath };

/// "binary_override", "grok_bin_dir", "process_path", "default_install",
/// "local_bin", "refreshed_path".
std::string_view grok_binary_source_json_text(GrokBinarySource source);

/// Everything the resolution looks at, gathered once before it starts.
struct GrokDiscoveryInputs {
    std::optional<std::string> override_path;
    std::optional<std::string> grok_bin_dir;  ///< GROK_BIN_DIR made absolute, none when unset or empty
    std::optional<std::filesystem::path> home;
    std::optional<std::string> process_path;  ///< PATH
    std::string login_shell_path;
    std::string executable_name = kGrokExecutable;

    /// This process's inputs with the given override.
    static GrokDiscoveryInputs gather(std::optional<std::string> override_path);
};

/// What the resolution found, and the places it tried, in order.
struct GrokResolution {
    std::vector<std::string> details;
    std::optional<std::filesystem::path> path;
    std::optional<GrokBinarySource> source;
};

/// The first regular file among: the override, $GROK_BIN_DIR/grok, the
/// process PATH, ~/.grok/bin/grok, ~/.local/bin/grok, the login-shell PATH.
GrokResolution resolve_binary(std::optional<std::string> const& override_path);
GrokResolution resolve_binary(GrokDiscoveryInputs const& inputs);
std::optional<std::filesystem::path> locate_binary(std::optional<std::string> const& override_path);

/// The `binaryOverride` of the settings' `grok` section; nothing when the
/// settings cannot be read.
std::optional<std::string> settings_binary_override();

/// What detection found.
struct GrokStatus {
    bool installed = false;
    std::optional<std::string> version;  ///< the trimmed "currentVersion" of "version --json"
    std::optional<std::string> parsed_version;
    std::optional<std::string> binary_path;
    std::optional<GrokBinarySource> binary_source;
    std::vector<std::string> discovery_details;
    SupportLevel support = SupportLevel::NotInstalled;
    std::optional<bool> authenticated;  ///< none when not found
    std::string min_version = kGrokMinVersion;
    std::string tested_max_version = kGrokTestedMaxVersion;
};

/// The reply of check_grok_status: camelCase keys in field order, absent
/// values as null.
Json grok_status_to_json(GrokStatus const& status);

/// Resolves, probes, classifies and checks the sign-in; never fails.
GrokStatus detect(std::optional<std::string> const& override_path);
GrokStatus detect(GrokDiscoveryInputs const& inputs, std::chrono::milliseconds version_limit = kCliVersionRunLimit);

/// The parsed version of detect().
std::optional<std::string> probe_parsed_version(std::optional<std::string> const& override_path);

/// Whether home/.grok/auth.json holds a usable sign-in (a non-blank
/// refresh_token, or a non-blank key where no refresh_token is given, in any
/// entry). Only the answer leaves this function.
bool grok_signed_in(std::optional<std::filesystem::path> const& home);

}  // namespace ravel::agents::acp::grok
