/*
 * Prepares the isolated environment of a managed OpenCode session: a private folder tree, a
 * generated configuration and the variables that point the agent at them. Policy, route, provider
 * entry and sign-in are all checked before the first folder is made, so a refused request leaves
 * no tree behind. Files are created through a held descriptor of the root, while the agent
 * receives absolute paths. The provider's credential is worked out separately, from the same route
 * and the same entry selection, and separate checks refuse to go on while a policy file is present
 * on the machine.
 */
#include "agents/opencode/managed_runtime.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/opencode/managed_files.h"
#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::agents::acp::opencode {

namespace fs = std::filesystem;

namespace {

std::unexpected<ConfigError> invalid_policy(std::string message) {
    return std::unexpected(ConfigError::invalid_policy(std::move(message)));
}

/// The user's sign-in reduced to the route's provider, as compact JSON;
/// "{}" without a sign-in file.
std::expected<std::string, ConfigError> sanitized_ambient_auth(std::optional<fs::path> const& path,
                                                               std::string_view provider_id) {
    if (!path) return "{}";
    auto const shown = path_text(*path);
    struct stat st{};
    // Only a missing file means that there is no sign-in. Any other stat failure falls through to
    // read_file, which reports it instead of starting the session silently without credentials.
    if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) return "{}";
    auto text = read_file(*path);
    if (!text)
        return std::unexpected(ConfigError::write(
            fmt::format("could not read ambient OpenCode auth at {}: {}", shown, text.error().text())));
    // Checked before parsing, so that bad bytes are reported as a read problem and not as a JSON
    // error.
    if (!is_valid_utf8(*text))
        return std::unexpected(ConfigError::write(
            fmt::format("could not read ambient OpenCode auth at {}: stream did not contain valid UTF-8", shown)));
    auto auth = parse_json(*text);
    if (!auth)
        return invalid_policy(
            fmt::format("ambient OpenCode auth at {} is invalid JSON: {}", shown, auth.error().message));
    if (!auth->is_object())
        return invalid_policy(fmt::format("ambient OpenCode auth at {} must be a JSON object", shown));
    // Sign-ins for other providers are left out here, so the session receives no more than its
    // route needs.
    return dump_json(providers::sanitized_auth_content(*auth, provider_id));
}

std::unexpected<ConfigError> write_failure(OwnEntryError const& error) {
    return std::unexpected(ConfigError::write(error.with_path()));
}

// The isolation root, held. One its maker holds is used as it was made. One
// named by its path alone is made when missing as a folder of the
// application's own: reached from its parent (the caller's choice, followed
// as the system resolves it) without following a link, 0700, and everything
// below it made and written through its descriptor only. A link or anything
// else standing at its name is left as it is and refused, so nothing is made
// where a link there leads, nor where one swapped in meanwhile does.
std::expected<DirHandle, ConfigError> held_isolation_root(ManagedRuntimeRequest const& request) {
    if (request.root_folder) {
        // Asks the caller's handle for its own folder, so the path is not walked again and a
        // folder swapped in under the same name has no effect.
        auto held = request.root_folder->folder_at(".");
        if (!held) return std::unexpected(ConfigError::write(held.error().text()));
        return std::move(*held);
    }
    fs::path const& root = request.root;
    // A root written with a trailing slash, such as "/x/run/", has an empty last component and
    // leaves no name to create in the parent. It is refused with the system's text for EINVAL.
    if (root.filename().empty())
        return std::unexpected(ConfigError::write(fmt::format("{}: {}", path_text(root), os_error_text(EINVAL))));
    auto parent = DirHandle::open(root.parent_path());
    if (!parent) return std::unexpected(ConfigError::write(parent.error().text()));
    auto own = open_own_folder(*parent, root.filename().native(), {Missing::Create, Stranger::Leave});
    if (!own) return write_failure(own.error());
    return std::move(own->dir);
}

// Writes content to the own file name of the root, replacing the
// application's own file there; a stranger at the name is moved aside whole
// and named in the log.
std::expected<void, ConfigError> replace_root_file(DirHandle const& root, std::string_view name,
                                                   std::string_view content) {
    std::vector<MovedAside> moved_aside;
    auto written = replace_own_file(root, name, content, moved_aside);
    // Logged before the result is tested, so a file that was moved aside is named even when the
    // write after it failed.
    for (auto const& aside : moved_aside)
        spdlog::warn("[opencode] The managed runtime file {} {}; it was moved aside to {} and a new one written",
                     path_text(aside.from), aside.why, path_text(aside.to));
    if (!written) return write_failure(written.error());
    return {};
}

// Writes the instructions to .ravelthorn/opencode-instructions.md of the
// held root. A link at either name is refused with the texts the isolated
// runtime has always given; any other stranger there is left and named.
std::expected<fs::path, ConfigError> write_root_instructions(DirHandle const& root, std::string_view text) {
    auto folder = open_own_folder(root, kInstructionsDirName, {Missing::Create, Stranger::Leave});
    if (!folder) {
        // The comparison depends on the exact wording of the stranger text. If that wording
        // changes, a link is still refused, but as a write failure and not as a policy error. The
        // same holds for the file below.
        if (folder.error().stranger == "is a symbolic link")
            return invalid_policy("managed instructions directory escaped the isolation root");
        return write_failure(folder.error());
    }
    auto written = replace_own_file(folder->dir, kInstructionsFileName, text);
    if (!written) {
        if (written.error().stranger == "is a symbolic link")
            return invalid_policy("managed instructions file cannot be a symbolic link");
        return write_failure(written.error());
    }
    return folder->dir.path() / kInstructionsFileName;
}

/// The enabled entry of the route, refusing two.
std::expected<std::optional<OpenCodeProviderConfig>, ConfigError> route_entry(
    std::span<OpenCodeProviderConfig const> providers, std::string_view provider_id) {
    // The span is copied because the selection is called with a vector. The result has three
    // outcomes that callers tell apart: an error, no entry for the route, or the one entry.
    std::vector<OpenCodeProviderConfig> const entries(providers.begin(), providers.end());
    return providers::selected_managed_provider(entries, provider_id);
}

// The agent carries the same permission object as the top level of the configuration, so its own
// settings do not loosen the general ones.
Json managed_agent_config(Json const& policy) {
    Json agent = Json::object();
    agent["description"] = "Ravelthorn backend-governed orchestration agent";
    agent["mode"] = "primary";
    agent["permission"] = policy;
    return agent;
}

}  // namespace

std::expected<void, ConfigError> validate_permission_policy(std::string_view policy) {
    // Every member is checked, a repeated one too.
    auto parsed = parse_json(policy, DuplicateKeys::KeepAll);
    if (!parsed) return invalid_policy(fmt::format("permission override is invalid JSON: {}", parsed.error().message));
    if (!parsed->is_object()) return invalid_policy("permission override must be an object");
    // all_of is true for an empty object, hence the separate test: a policy without rules would
    // otherwise pass as one that asks for everything.
    bool const only_ask = !parsed->empty() && std::ranges::all_of(parsed->items(), [](auto const& member) {
        return member.value().is_string() && member.value().template get_ref<std::string const&>() == "ask";
    });
    if (!only_ask) return invalid_policy("permission override may contain only ask decisions");
    // Tested on the text because a parsed object need not keep the order of its members. The match
    // is literal: trailing blanks are allowed, but a space after the colon of the last rule is
    // enough to be refused.
    if (!trim_end(policy).ends_with(R"("**":"ask"})"))
        return invalid_policy("permission override must end with the catch-all ask rule");
    return {};
}

std::expected<std::string, ConfigError> managed_selected_provider_id(std::optional<std::string_view> model) {
    if (!model || trim(*model).empty())
        return invalid_policy("a managed OpenCode route must freeze an explicit provider/model");
    // Splits at the first slash: "acme/m1" gives "acme", and "a/b/c" gives "a" with the model
    // "b/c". "/m1", "acme/" and " acme/m1" are refused below, since an empty or padded part would
    // not match a configured provider exactly.
    auto const slash = model->find('/');
    if (slash == std::string_view::npos)
        return invalid_policy(fmt::format("managed OpenCode model `{}` must use provider/model syntax", *model));
    auto const provider = model->substr(0, slash);
    auto const rest = model->substr(slash + 1);
    if (provider.empty() || trim(provider) != provider || rest.empty() || trim(rest) != rest)
        return invalid_policy(
            fmt::format("managed OpenCode model `{}` has an invalid provider/model identity", *model));
    return std::string(provider);
}

std::expected<std::string, ConfigError> managed_env_path(fs::path const& path, std::string_view label) {
    // Refusing is preferred to replacing bad bytes, as an altered path would name a different
    // place from the one that was created.
    if (!is_valid_utf8(path.native()))
        return invalid_policy(fmt::format("managed {} path cannot be represented as UTF-8", label));
    return path.native();
}

std::expected<ManagedEnv, ConfigError> build_managed_runtime_env(ManagedRuntimeRequest const& request) {
    // The policy every tool runs under.
    if (auto valid = validate_permission_policy(kManagedPermissionPolicy); !valid)
        return std::unexpected(valid.error());
    // The dereference relies on the validation just above, which has already parsed the same
    // constant.
    Json const policy = *parse_json(kManagedPermissionPolicy);

    // The frozen route and its one provider entry.
    auto provider_id = managed_selected_provider_id(request.model);
    if (!provider_id) return std::unexpected(provider_id.error());
    auto entry = route_entry(request.providers, *provider_id);
    if (!entry) return std::unexpected(entry.error());
    // A route with the custom prefix cannot work without its entry, so it is refused. For other
    // providers a missing entry is normal, and the session goes on without one.
    if (!*entry && provider_id->size() >= providers::kCustomProviderPrefix.size() &&
        provider_id->starts_with(providers::kCustomProviderPrefix))
        return invalid_policy(
            fmt::format("managed custom provider `{}` is not uniquely configured and enabled", *provider_id));

    // The user's sign-in for that provider only.
    auto auth = sanitized_ambient_auth(request.ambient_auth_path, *provider_id);
    if (!auth) return std::unexpected(auth.error());

    // The tree and its two files, all through the root's descriptor; the
    // agent, run in the project, is handed their absolute paths.
    fs::path const& root = request.root_folder ? request.root_folder->path() : request.root;
    // A relative root would be resolved by the agent against the project it runs in, not against
    // this process's directory. The test stands before anything is created.
    if (!root.is_absolute())
        return invalid_policy(fmt::format("managed isolation root {} is not an absolute path", path_text(root)));
    auto held = held_isolation_root(request);
    if (!held) return std::unexpected(held.error());
    // These names are repeated in kTree further down. A folder renamed in one place only would
    // send the agent to a path that was not prepared.
    for (auto const* name : {"home", "xdg-config", "xdg-data", "xdg-state", "xdg-cache", "config-dir",
                             "managed-config-dir"}) {
        if (auto made = open_own_folder(*held, name, {Missing::Create, Stranger::Leave}); !made)
            return write_failure(made.error());
    }
    // The file on disk holds no settings; the real configuration travels in
    // OPENCODE_CONFIG_CONTENT. Both files are written again on each call, so content left from an
    // earlier run does not carry over.
    if (auto written = replace_root_file(*held, "opencode.json", "{}"); !written)
        return std::unexpected(written.error());
    if (auto written = replace_root_file(*held, "git-global-config", ""); !written)
        return std::unexpected(written.error());

    // The generated configuration.
    Json config = Json::object();
    // The generated agent is made the default and gets the policy, while `mcp` and `plugin` are
    // written out as empty, so this configuration brings in no servers or plugins.
    config["default_agent"] = std::string(kManagedAgentName);
    config["permission"] = policy;
    config["agent"] = Json::object();
    config["agent"][std::string(kManagedAgentName)] = managed_agent_config(policy);
    config["mcp"] = Json::object();
    config["plugin"] = Json::array();

    // The session's instructions, inside the root only.
    if (request.instructions && !trim(*request.instructions).empty()) {
        // The file is created through the held root, but the configuration lists its full path,
        // because the agent does not run inside the isolation root. Blank instructions create no
        // file and no entry.
        auto file = write_root_instructions(*held, *request.instructions);
        if (!file) return std::unexpected(file.error());
        auto text = managed_env_path(*file, "instructions file");
        if (!text) return std::unexpected(text.error());
        config["instructions"] = Json::array({*text});
    }

    // The route: model, custom provider entry, reasoning effort.
    std::string const model(*request.model);
    config["model"] = model;
    config["agent"][std::string(kManagedAgentName)]["model"] = model;
    // An entry without a base URL adds nothing to the configuration. It can still supply a
    // credential through build_managed_env_injection.
    if (*entry && (*entry)->base_url) {
        config["provider"][*provider_id] = custom_provider_object(**entry);
        // The CLI knows no model of a provider it was not told about: without
        // this entry it looks the model up in its online catalogue instead.
        if (auto slash = model.find('/'); slash != std::string::npos && model.substr(0, slash) == *provider_id)
            config["provider"][*provider_id]["models"][model.substr(slash + 1)] = Json::object();
    }
    // operator[] creates each missing level and keeps what is there, so this extends the model
    // entry made above instead of replacing it. For "acme/m1" and "high" the result is
    // provider.acme.models.m1.options.reasoningEffort = "high". A blank effort is ignored.
    if (auto slash = model.find('/'); slash != std::string::npos && request.reasoning_effort &&
                                      !trim(*request.reasoning_effort).empty()) {
        config["provider"][model.substr(0, slash)]["models"][model.substr(slash + 1)]["options"]["reasoningEffort"] =
            std::string(*request.reasoning_effort);
    }

    // The environment.
    struct TreePath {
        char const* variable;
        char const* name;
        char const* label;
    };
    // Each row joins a variable to a name under the root; the label is used only in error
    // messages. opencode.db is the one name here that this function does not create.
    static constexpr TreePath kTree[] = {
        {"OPENCODE_TEST_HOME", "home", "test home"},
        {"XDG_CONFIG_HOME", "xdg-config", "XDG config"},
        {"XDG_DATA_HOME", "xdg-data", "XDG data"},
        {"XDG_STATE_HOME", "xdg-state", "XDG state"},
        {"XDG_CACHE_HOME", "xdg-cache", "XDG cache"},
        {"OPENCODE_CONFIG", "opencode.json", "config file"},
        {"OPENCODE_CONFIG_DIR", "config-dir", "config directory"},
        {"OPENCODE_TEST_MANAGED_CONFIG_DIR", "managed-config-dir", "managed config directory"},
        {"OPENCODE_DB", "opencode.db", "database"},
    };
    ManagedEnv env = {
        {"RAVELTHORN_MANAGED_ORCHESTRATION", "1"}, {"OPENCODE_DISABLE_PROJECT_CONFIG", "1"},
        {"OPENCODE_PURE", "1"},                    {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
        {"OPENCODE_DISABLE_AUTOUPDATE", "1"},      {"OPENCODE_DISABLE_CLAUDE_CODE", "1"},
    };
    for (auto const& t : kTree) {
        // Built from root, the path the request gave, and not from the held handle; the earlier
        // absolute test covers each of these paths too.
        auto text = managed_env_path(root / t.name, t.label);
        if (!text) return std::unexpected(text.error());
        env.emplace_back(t.variable, std::move(*text));
    }
    auto git_config = managed_env_path(root / "git-global-config", "Git global config");
    if (!git_config) return std::unexpected(git_config.error());
    // The reduced sign-in is passed in the environment and is not written into the tree.
    env.emplace_back("OPENCODE_AUTH_CONTENT", std::move(*auth));
    // Serialised here, after the last addition to config; a change made further down would not
    // reach the agent.
    env.emplace_back("OPENCODE_CONFIG_CONTENT", dump_json(config));
    // The constant's own text is passed on, so the catch-all rule stays last, as the validation
    // demands.
    env.emplace_back("OPENCODE_PERMISSION", std::string(kManagedPermissionPolicy));
    // Git is cut off from the machine's settings: the system file is skipped and the global one is
    // the file created in the root. With terminal prompts off, a command that needs a password
    // fails instead of waiting for input that cannot come.
    env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    env.emplace_back("GIT_CONFIG_GLOBAL", std::move(*git_config));
    env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    env.emplace_back("GIT_NO_LAZY_FETCH", "1");
    env.emplace_back("GIT_NO_REPLACE_OBJECTS", "1");
    env.emplace_back("GIT_ATTR_NOSYSTEM", "1");
    env.emplace_back("GIT_PAGER", "");
    env.emplace_back("PAGER", "");
    return env;
}

bool managed_credential_name_allowed(std::string_view name) {
    // Length 128 is accepted and 129 is not. The first character must be a capital letter, so
    // "_TOKEN" fails here although its ending would match below.
    if (name.empty() || name.size() > 128 || name.front() < 'A' || name.front() > 'Z') return false;
    for (char const c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    // Limits injection to names that look like credentials: "ACME_API_KEY" and "TOKEN" pass, while
    // "PATH" and "HOME" do not. A provider's settings therefore cannot replace a variable that
    // steers the process.
    return name == "TOKEN" || name == "API_KEY" || name.ends_with("_API_KEY") || name.ends_with("_ACCESS_KEY") ||
           name.ends_with("_SECRET_KEY") || name.ends_with("_TOKEN") ||
           (name.starts_with("RAVELTHORN_") && name.ends_with("_KEY"));
}

std::expected<ManagedEnv, ConfigError> build_managed_env_injection(std::optional<std::string_view> model,
                                                                   std::span<OpenCodeProviderConfig const> providers,
                                                                   providers::ProviderKeyMap const& keys) {
    // Resolves the route just as build_managed_runtime_env does, so the key belongs to the
    // provider that the configuration names. An empty result means that there is no credential to
    // add and is not an error.
    auto provider_id = managed_selected_provider_id(model);
    if (!provider_id) return std::unexpected(provider_id.error());
    auto entry = route_entry(providers, *provider_id);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry || !(*entry)->api_key_id) return ManagedEnv{};
    auto name = providers::env_var_for_provider(**entry);
    if (!name) return ManagedEnv{};
    // The name is tested before the key is looked up, so a forbidden name is reported even when no
    // key is stored for it.
    if (!managed_credential_name_allowed(*name))
        return invalid_policy(
            fmt::format("provider credential env name `{}` is not allowed for managed OpenCode", *name));
    auto key = keys.find(*(*entry)->api_key_id);
    if (key == keys.end()) return ManagedEnv{};
    return ManagedEnv{{std::move(*name), key->second}};
}

std::expected<void, std::string> ensure_no_managed_policy(fs::path const& policy_dir) {
    for (auto const name : kManagedPolicyFileNames) {
        auto const path = policy_dir / name;
        std::error_code ec;
        bool const present = fs::exists(path, ec);
        // exists leaves the error code clear for a path that is simply absent, so an error means
        // that the question could not be answered. That stops the session as well, because an
        // unseen policy cannot be ruled out.
        if (ec)
            return std::unexpected(
                fmt::format("could not verify OpenCode MDM policy path {}: {}", path_text(path), os_error_text(ec)));
        // Presence alone decides; the file is not read, so even an empty policy file blocks
        // managed sessions.
        if (present)
            return std::unexpected(fmt::format(
                "managed OpenCode sessions are unavailable while an MDM policy is present at {}", path_text(path)));
    }
    return {};
}

std::expected<void, std::string> ensure_no_macos_managed_preferences() {
    // Applies the same check to the fixed system directory; the separate parameter lets
    // ensure_no_managed_policy work on any other folder.
    return ensure_no_managed_policy(fs::path(kSystemManagedConfigDir));
}

}  // namespace ravel::agents::acp::opencode
