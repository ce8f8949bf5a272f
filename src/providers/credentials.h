// OpenCode provider credentials: how a provider entry of the settings names
// the environment variable that carries its key, the (name, key) pairs a
// process gets, their log form without values, the user's own OpenCode
// sign-in store and its reduction to one provider, and the provider entry a
// model route belongs to. Keys reach OpenCode only as environment variables.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "providers/config_error.h"
#include "settings/settings_records.h"

namespace ravel::providers {

/// Ordered (variable name, value) pairs added to a child's environment.
using EnvInjection = std::vector<std::pair<std::string, std::string>>;
/// Key id → provider API key in clear.
using ProviderKeyMap = std::map<std::string, std::string>;

/// The route prefix of a custom OpenAI-compatible provider: "ravelthorn-{id}".
inline constexpr std::string_view kCustomProviderPrefix = "ravelthorn-";

/// The variable that carries the entry's key: a non-empty `envVar` as
/// stored; else none without `apiKeyId`; else the known variable of
/// openai, gemini, anthropic and openrouter; else env_var_for_key_id.
std::optional<std::string> env_var_for_provider(OpenCodeProviderConfig const& entry);

/// "RAVELTHORN_{}_KEY" of the key id without one leading "opencode.",
/// lower-case ASCII letters upper-cased, every character other than an
/// ASCII letter or digit (each non-ASCII character too) one "_".
std::string env_var_for_key_id(std::string_view key_id);

/// One (name, key) pair for each enabled entry, in settings order, that has
/// an `apiKeyId` present in keys and a variable name. Names are neither
/// checked nor de-duplicated.
EnvInjection build_env_injection(std::vector<OpenCodeProviderConfig> const& entries, ProviderKeyMap const& keys);

/// "NAME=***redacted***" per pair, joined with ", "; "(no provider keys
/// injected)" for none. Values never appear.
std::string redact_env_for_log(EnvInjection const& injection);

/// `opencode/auth.json` under $XDG_DATA_HOME (when set and absolute; a
/// relative one is ignored), else under ~/.local/share; none without a home
/// directory. Not opened here.
std::optional<std::filesystem::path> ambient_auth_file_path();
/// The same rule over given values (the variable's value, the home directory).
std::optional<std::filesystem::path> ambient_auth_file_path(std::optional<std::string> const& xdg_data_home,
                                                            std::optional<std::filesystem::path> const& home);

/// A new object holding only auth's member named exactly provider_id, and
/// only when its value is an object whose `type` is "api" or "oauth".
Json sanitized_auth_content(Json const& auth, std::string_view provider_id);

/// The one enabled entry of the route provider id: a custom entry (with
/// `baseUrl`) as "ravelthorn-{id}", any other by its id. Two matches fail
/// (InvalidPolicy "multiple enabled provider configurations match managed
/// route `{}`"); no match is none.
std::expected<std::optional<OpenCodeProviderConfig>, ConfigError> selected_managed_provider(
    std::vector<OpenCodeProviderConfig> const& entries, std::string_view provider_id);

}  // namespace ravel::providers
