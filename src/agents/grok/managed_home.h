// The private configuration home every Grok Build process runs with
// (GROK_HOME): its approval hook script, the hook wiring that makes that
// script the only gate on tool calls, a configuration that switches off every
// foreign source of hooks, MCP servers and instructions, and the user's
// sign-in files staged from ~/.grok. Also the environment that points a
// Grok Build child at that home and at the approval server.
//
// The hook sends the run's access token and passes on only a non-empty JSON
// object the server answered with success; anything else denies with exit
// status 2, since the CLI runs the tool when its hook gives no verdict.
//
// Several Grok Build sessions share the one home and the one script while
// they run, so every generated file is written to a temporary sibling and
// takes the old one's name in one step, and is left alone when its content
// is unchanged. The home and its hooks folder are reached below the folder
// that holds them without following a link, and every file in them is
// written through the held folder: a link or any other stranger at one of
// their names is refused, left as it is, and nothing is made or has its mode
// changed where it leads.
//
// All of it is blocking file-system work, for the spawn path and the usage
// probe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent_error.h"
#include "core/dir_handle.h"

namespace ravel::agents::grok {

/// Seconds the approval server takes at most to decide a tool call.
inline constexpr int kApprovalDecisionSecs = 300;
/// Seconds the hook script's HTTP request may take; above the server's limit.
inline constexpr int kHookRequestTimeoutSecs = 320;
/// Seconds the Grok CLI gives the whole hook (gate.json); above the request
/// limit, because the CLI lets a call through when its hook times out.
inline constexpr int kHookTimeoutSecs = 360;

/// The hook script's file name in ~/.ravelthorn.
inline constexpr std::string_view kHookScriptName = "grok-approval-hook.sh";
/// The managed home's folder name in ~/.ravelthorn.
inline constexpr std::string_view kManagedHomeName = "grok-home";

/// The hook script's text (the request limit filled in).
std::string hook_script_text();
/// The managed config.toml's text.
std::string_view managed_config_text();
/// The hooks/gate.json text wiring hook_script as the PreToolUse hook.
std::string gate_json_text(std::filesystem::path const& hook_script);

/// Writes ~/.ravelthorn/grok-approval-hook.sh (mode 0755, set on its
/// descriptor) through the held ~/.ravelthorn and returns its path; a stranger
/// at its name is left and refused. Errors (as "Spawn failed: {}"): "Cannot
/// determine home directory for the grok hook", "Could not create
/// ~/.ravelthorn: {}", "Could not write the grok hook script: {}", "Could not
/// chmod the grok hook script: {}" (an unchanged script of another mode).
AgentResult<std::filesystem::path> ensure_hook_script();
/// ensure_hook_script with home as the user's home directory.
AgentResult<std::filesystem::path> ensure_hook_script_in(std::filesystem::path const& home);

/// Prepares ~/.ravelthorn/grok-home (mode 0700, set on its descriptor) with
/// config.toml, hooks/gate.json naming hook_script (both 0644), and the
/// credentials of ~/.grok; returns the home's path. Errors (as "Spawn failed:
/// {}"): "Cannot determine the home directory for GROK_HOME", "Cannot
/// determine the home directory for grok credentials", "Could not create the
/// managed GROK_HOME: {}" (among them "{path} is a symbolic link" and the
/// other strangers at the home's or hooks folder's name), "Could not write
/// the managed grok config: {}", "Could not write the grok approval gate:
/// {}", and those of copy_credentials.
AgentResult<std::filesystem::path> prepare_managed_home(std::filesystem::path const& hook_script);
/// prepare_managed_home with explicit places: the managed home (its parent
/// reached as the system resolves it, made private where missing; the home
/// itself never through a link) and the folder the credentials are staged
/// from.
AgentResult<std::filesystem::path> prepare_managed_home_at(std::filesystem::path const& managed_home,
                                                           std::filesystem::path const& hook_script,
                                                           std::filesystem::path const& credential_source);
/// prepare_managed_home_at with the home's folder held: the home is its
/// entry name, never reached through a link.
AgentResult<std::filesystem::path> prepare_managed_home_in(DirHandle const& holder, std::string_view name,
                                                           std::filesystem::path const& hook_script,
                                                           std::filesystem::path const& credential_source);

/// Copies "auth.json" and then "agent_id" from source_dir into the held
/// managed_home (mode 0600) when they are regular files there; a missing one
/// is skipped. Errors: "Could not stage grok credentials: {}", "Could not
/// secure the staged grok credential: {}" (an unchanged copy of another mode).
AgentResult<void> copy_credentials(DirHandle const& managed_home, std::filesystem::path const& source_dir);

/// The variables of a Grok Build child, in order: GROK_HOME,
/// RAVELTHORN_APPROVAL_PORT, RAVELTHORN_SESSION_ID and the approval server's
/// access token RAVELTHORN_APPROVAL_TOKEN, which the hook sends back.
std::vector<std::pair<std::string, std::string>> build_env(std::filesystem::path const& managed_home,
                                                           std::uint16_t approval_port,
                                                           std::string_view session_id,
                                                           std::string_view approval_token);

}  // namespace ravel::agents::grok
