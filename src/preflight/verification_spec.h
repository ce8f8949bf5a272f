// The two check records a preflight capability carries: how the program
// proves it is in place (Verification) and what a well-formed value looks
// like (ValueValidation). Both are tagged by "kind"; a kind this version does
// not know reads as Unsupported, never as an error. Read from YAML (mapping
// or positional sequence), written to YAML and to JSON with every field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/json_fwd.h"
#include "preflight/yaml_fields.h"

namespace ravel::preflight {

/// The time limit of a shell check or an HTTP probe without one of its own.
inline constexpr std::uint64_t kDefaultCheckTimeoutMs = 5000;

/// A validation: a value in which the pattern is found.
struct RegexValidation {
    std::string pattern;
    std::optional<std::string> hint;
    std::optional<std::string> example_format;
    bool operator==(RegexValidation const&) const = default;
};
/// A validation that accepts every value (also any kind this version does not know).
struct UnsupportedValidation {
    bool operator==(UnsupportedValidation const&) const = default;
};

/// What a well-formed value looks like.
struct ValueValidation {
    using Regex = RegexValidation;
    using Unsupported = UnsupportedValidation;
    std::variant<Regex, Unsupported> rule;
    bool operator==(ValueValidation const&) const = default;
};

/// A shell command that must succeed.
struct ShellCommandCheck {
    std::string command;
    std::optional<std::string> success_when;
    std::uint64_t timeout_ms = kDefaultCheckTimeoutMs;
    bool operator==(ShellCommandCheck const&) const = default;
};
/// A variable of the program's own environment, set and well-formed.
struct EnvVarPresentCheck {
    std::string var_name;
    std::optional<ValueValidation> value_validation;
    bool operator==(EnvVarPresentCheck const&) const = default;
};
/// A stored secret for the capability (key is for the user only).
struct SecretPresentCheck {
    std::string key;
    bool operator==(SecretPresentCheck const&) const = default;
};
/// An HTTP request answered with the expected status.
struct ApiProbeCheck {
    std::string method = "GET";
    std::string url;
    std::optional<std::string> auth;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    std::optional<std::string> success_when;
    std::uint64_t timeout_ms = kDefaultCheckTimeoutMs;
    bool operator==(ApiProbeCheck const&) const = default;
};
/// A kind this version cannot check.
struct UnsupportedCheck {
    bool operator==(UnsupportedCheck const&) const = default;
};

/// How the program proves that a capability is in place.
struct Verification {
    using ShellCommand = ShellCommandCheck;
    using EnvVarPresent = EnvVarPresentCheck;
    using SecretPresent = SecretPresentCheck;
    using ApiProbe = ApiProbeCheck;
    using Unsupported = UnsupportedCheck;
    std::variant<ShellCommand, EnvVarPresent, SecretPresent, ApiProbe, Unsupported> check;
    bool operator==(Verification const&) const = default;
};

/// Reads a verification (mapping, or sequence whose first element is the kind).
yaml::Read<Verification> read_verification(yaml::YamlNode const& node);
/// Reads a validation; a null or empty value is none.
yaml::Read<std::optional<ValueValidation>> read_value_validation(yaml::YamlNode const& node);

yaml::YamlNode verification_yaml(Verification const& verification);
yaml::YamlNode value_validation_yaml(std::optional<ValueValidation> const& validation);
Json verification_json(Verification const& verification);
Json value_validation_json(std::optional<ValueValidation> const& validation);
/// A text, or null.
Json optional_text_json(std::optional<std::string> const& value);

}  // namespace ravel::preflight
