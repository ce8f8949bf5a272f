// The status record of the Claude Code CLI that the status commands answer:
// whether it is installed, its version, the compatibility verdict, the login
// state and where it lives.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ravel {
using Json = nlohmann::ordered_json;
}

namespace ravel::agents::claude_code {

/// The compatibility verdict on the installed CLI.
struct CliSupport {
    enum class Kind { Supported, Outdated, Unknown, NotInstalled };
    Kind kind = Kind::Unknown;
    std::string reason;  ///< shown to the user (Outdated and Unknown only)

    static CliSupport supported() { return {Kind::Supported, {}}; }
    static CliSupport outdated(std::string reason) { return {Kind::Outdated, std::move(reason)}; }
    static CliSupport unknown(std::string reason) { return {Kind::Unknown, std::move(reason)}; }
    static CliSupport not_installed() { return {Kind::NotInstalled, {}}; }

    bool operator==(CliSupport const&) const = default;
};

/// The reason of the verdict before any classification.
inline constexpr char kCompatibilityNotChecked[] = "Compatibility check has not run yet.";

/// The CLI status record.
struct ClaudeStatus {
    bool installed = false;
    std::optional<std::string> version;         ///< trimmed output of --version
    std::optional<std::string> parsed_version;  ///< canonical semantic version
    std::optional<std::string> latest_version;
    std::optional<std::string> min_supported_version;
    CliSupport support = CliSupport::not_installed();
    bool authenticated = false;
    std::optional<std::string> binary_path;

    bool operator==(ClaudeStatus const&) const = default;
};

/// {"kind":"supported"}, {"kind":"outdated","reason":...}, ...
Json cli_support_to_json(CliSupport const& support);
/// The record with its eight snake_case keys in order, absent values as null.
Json claude_status_to_json(ClaudeStatus const& status);

}  // namespace ravel::agents::claude_code
