/*
 * Works out which environment variables carry the provider keys and which settings entry a model
 * route belongs to. build_env_injection joins the entries with the key map and takes each name
 * from env_var_for_provider, which falls back on env_var_for_key_id; redact_env_for_log then
 * prints such pairs by name. The sign-in helpers build the path of the auth file and cut already
 * parsed content down to one provider. Nothing is kept between calls.
 */
#include "providers/credentials.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/app_paths.h"

namespace ravel::providers {

namespace {

struct KnownKeyVariable {
    std::string_view key_id;
    std::string_view variable;
};

constexpr KnownKeyVariable kKnownKeyVariables[] = {
    {"openai", "OPENAI_API_KEY"},
    {"gemini", "GEMINI_API_KEY"},
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
};

bool matches_route(OpenCodeProviderConfig const& entry, std::string_view provider_id) {
    if (!entry.enabled) return false;
    // An entry with a base URL answers only to its prefixed name: id "foo" matches
    // "ravelthorn-foo" and not "foo", so it cannot take the route of a plain entry with the same
    // id.
    if (entry.base_url) return provider_id == std::string(kCustomProviderPrefix) + entry.id;
    return entry.id == provider_id;
}

}  // namespace

std::optional<std::string> env_var_for_provider(OpenCodeProviderConfig const& entry) {
    if (entry.env_var && !entry.env_var->empty()) return *entry.env_var;
    if (!entry.api_key_id) return std::nullopt;
    // The whole key id is compared, so "openai" gives OPENAI_API_KEY, while "opencode.openai" is
    // not in the table and becomes RAVELTHORN_OPENAI_KEY.
    for (auto const& known : kKnownKeyVariables)
        if (*entry.api_key_id == known.key_id) return std::string(known.variable);
    return env_var_for_key_id(*entry.api_key_id);
}

std::string env_var_for_key_id(std::string_view key_id) {
    if (key_id.starts_with("opencode.")) key_id.remove_prefix(9);
    std::string middle;
    std::size_t i = 0;
    while (i < key_id.size()) {
        // Unsigned, because with a signed char the bytes of a multi-byte character would be
        // negative and the test against 0x80 below would fail. "é" is the two bytes C3 A9: the
        // first adds one "_", the second is skipped.
        auto const c = static_cast<unsigned char>(key_id[i]);
        if (c >= 'a' && c <= 'z') {
            middle += static_cast<char>(c - 'a' + 'A');
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            middle += static_cast<char>(c);
        } else {
            middle += '_';
            // A multi-byte character counts once: skip its continuation bytes.
            if (c >= 0x80)
                while (i + 1 < key_id.size() && (static_cast<unsigned char>(key_id[i + 1]) & 0xC0) == 0x80) ++i;
        }
        ++i;
    }
    return fmt::format("RAVELTHORN_{}_KEY", middle);
}

EnvInjection build_env_injection(std::vector<OpenCodeProviderConfig> const& entries, ProviderKeyMap const& keys) {
    EnvInjection out;
    for (auto const& entry : entries) {
        if (!entry.enabled || !entry.api_key_id) continue;
        auto name = env_var_for_provider(entry);
        if (!name) continue;
        // An id without a saved key is passed over silently; a saved key that is empty still gives
        // a pair.
        auto key = keys.find(*entry.api_key_id);
        if (key == keys.end()) continue;
        out.emplace_back(std::move(*name), key->second);
    }
    return out;
}

std::string redact_env_for_log(EnvInjection const& injection) {
    if (injection.empty()) return "(no provider keys injected)";
    std::string out;
    for (auto const& [name, value] : injection) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{}=***redacted***", name);
    }
    return out;
}

std::optional<std::filesystem::path> ambient_auth_file_path(std::optional<std::string> const& xdg_data_home,
                                                            std::optional<std::filesystem::path> const& home) {
    std::filesystem::path data_dir;
    // A relative one is ignored, as the XDG base directory specification
    // says; no child the application runs is handed it either.
    if (xdg_data_home && std::filesystem::path(*xdg_data_home).is_absolute()) {
        data_dir = *xdg_data_home;
    } else if (home) {
        data_dir = *home / ".local" / "share";
    } else {
        return std::nullopt;
    }
    return data_dir / "opencode" / "auth.json";
}

std::optional<std::filesystem::path> ambient_auth_file_path() {
    std::optional<std::string> xdg;
    // An unset variable gives a null pointer and leaves xdg empty. A variable set to nothing is
    // not an absolute path, so the home directory is used then too.
    if (char const* value = std::getenv("XDG_DATA_HOME")) xdg = value;
    return ambient_auth_file_path(xdg, home_dir());
}

Json sanitized_auth_content(Json const& auth, std::string_view provider_id) {
    Json out = Json::object();
    if (!auth.is_object()) return out;
    for (auto const& [name, value] : auth.items()) {
        if (name != provider_id || !value.is_object()) continue;
        auto type = value.find("type");
        // The type must be known to be a string before get_ref, which throws on any other JSON
        // type.
        if (type == value.end() || !type->is_string()) continue;
        auto const& text = type->get_ref<std::string const&>();
        if (text == "api" || text == "oauth") out[name] = value;
    }
    return out;
}

std::expected<std::optional<OpenCodeProviderConfig>, ConfigError> selected_managed_provider(
    std::vector<OpenCodeProviderConfig> const& entries, std::string_view provider_id) {
    auto first = entries.begin();
    while (first != entries.end() && !matches_route(*first, provider_id)) ++first;
    if (first == entries.end()) return std::nullopt;
    // The search goes on after the first match, since with two enabled entries on one route
    // nothing says which key to use. A disabled duplicate does not count, as matches_route refuses
    // it.
    for (auto next = first + 1; next != entries.end(); ++next) {
        if (matches_route(*next, provider_id))
            return std::unexpected(ConfigError::invalid_policy(
                fmt::format("multiple enabled provider configurations match managed route `{}`", provider_id)));
    }
    return *first;
}

}  // namespace ravel::providers
