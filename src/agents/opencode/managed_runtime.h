// The isolated runtime of an orchestration-managed OpenCode session: a
// private tree of configuration, data, state and cache directories inside an
// isolation root the caller owns, a generated configuration with every tool
// set to ask and only the frozen provider/model route, a sanitised copy of
// the user's sign-in for that provider, and a git environment that reads no
// system or global configuration. Also the frozen route's check, the one
// credential variable a managed session may get, and the gate that refuses
// managed sessions while a device-management policy for OpenCode is
// installed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dir_handle.h"
#include "providers/config_error.h"
#include "providers/credentials.h"
#include "settings/settings_records.h"

namespace ravel::agents::acp::opencode {

using providers::ConfigError;

/// The permission policy of a managed session: 19 tool rules, each "ask",
/// the catch-all "**" last.
inline constexpr std::string_view kManagedPermissionPolicy =
    R"({"read":"ask","edit":"ask","glob":"ask","grep":"ask","list":"ask","bash":"ask","task":"ask",)"
    R"("external_directory":"ask","todowrite":"ask","todoread":"ask","webfetch":"ask","websearch":"ask",)"
    R"("codesearch":"ask","lsp":"ask","skill":"ask","question":"ask","doom_loop":"ask","*":"ask","**":"ask"})";
static_assert(kManagedPermissionPolicy.size() == 290);

/// The agent the generated configuration makes the default.
inline constexpr std::string_view kManagedAgentName = "ravelthorn-managed";

/// What build_managed_runtime_env prepares.
struct ManagedRuntimeRequest {
    /// The isolation root, an absolute path; created when missing. It and
    /// everything below it are the application's own (0700 folders, 0600
    /// files), reached from its parent without following a link and never
    /// written through one: a stranger (a link, another user's entry, a
    /// pipe, …) where a folder or the instructions file goes is left and
    /// refused, one at `opencode.json` or `git-global-config` moved aside
    /// whole and logged.
    std::filesystem::path root;
    /// The isolation root as its maker made it, held (a TempDirectory's
    /// dir()): where given, the tree is made through it, never by a path,
    /// and its path is the root's (root is not looked at).
    DirHandle const* root_folder = nullptr;
    std::span<OpenCodeProviderConfig const> providers;
    std::optional<std::string_view> model;  ///< the frozen route, "provider/model"
    std::optional<std::string_view> reasoning_effort;
    std::optional<std::filesystem::path> ambient_auth_path;  ///< the user's own OpenCode auth.json
    std::optional<std::string_view> instructions;
};

/// Ordered (name, value) pairs for the child's environment.
using ManagedEnv = std::vector<std::pair<std::string, std::string>>;

/// Checks a permission policy text: JSON, an object, at least one member,
/// only "ask" values, ending (trailing white space aside) with the
/// catch-all `"**":"ask"}`.
std::expected<void, ConfigError> validate_permission_policy(std::string_view policy);

/// Builds the isolation tree under the root and returns the 27 variables
/// that point OpenCode and git at it, in their fixed order: absolute paths
/// of what was made, which name it wherever the agent runs (a root whose
/// path is relative is refused before anything is made: InvalidPolicy
/// "managed isolation root {path} is not an absolute path").
std::expected<ManagedEnv, ConfigError> build_managed_runtime_env(ManagedRuntimeRequest const& request);

/// The provider id of the frozen route: the part before the first "/";
/// both parts must be non-empty and unpadded.
std::expected<std::string, ConfigError> managed_selected_provider_id(std::optional<std::string_view> model);

/// Whether a credential variable name may reach a managed session.
bool managed_credential_name_allowed(std::string_view name);

/// The route's credential variable with its key (at most one pair).
std::expected<ManagedEnv, ConfigError> build_managed_env_injection(std::optional<std::string_view> model,
                                                                   std::span<OpenCodeProviderConfig const> providers,
                                                                   providers::ProviderKeyMap const& keys);

/// The path as text for the environment; InvalidPolicy "managed {label}
/// path cannot be represented as UTF-8" when it is not.
std::expected<std::string, ConfigError> managed_env_path(std::filesystem::path const& path, std::string_view label);

/// Where the installed OpenCode reads a system-wide managed configuration
/// that takes precedence over everything a session is given (the isolated
/// runtime points OpenCode's own override elsewhere, which would hide it).
inline constexpr std::string_view kSystemManagedConfigDir = "/etc/opencode";
/// The file names OpenCode reads there, in the order they are checked.
inline constexpr std::string_view kManagedPolicyFileNames[] = {"opencode.json", "opencode.jsonc"};

/// The device-management gate: fails while policy_dir holds one of the
/// managed policy files ("managed OpenCode sessions are unavailable while an
/// MDM policy is present at {}") or when a file's existence cannot be
/// checked ("could not verify OpenCode MDM policy path {}: {}").
std::expected<void, std::string> ensure_no_managed_policy(std::filesystem::path const& policy_dir);

/// The gate over the system's managed configuration directory.
std::expected<void, std::string> ensure_no_macos_managed_preferences();

}  // namespace ravel::agents::acp::opencode
