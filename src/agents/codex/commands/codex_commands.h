// The Codex account and configuration commands: seven requests passed
// through a live Codex session's app-server (sign-in and out, the account,
// MCP servers, configuration) and the opening of the CLI's config.toml; and
// the state of the installed Codex CLI.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "json/json.h"

namespace ravel {

class AppState;
class CommandRegistry;
class Shell;

namespace commands::codex {

/// One request through the session's handle, answered by the app-server's
/// result or one error text: "Session not found: {}", else the handle's
/// error ("Capability not supported by Codex: codex method `{}` not
/// supported by this CLI version", "Send failed: {client error}", or another
/// agent's refusal). The live-handle table is released before the answer is
/// awaited.
std::expected<Json, std::string> rpc(AppState& state, std::string const& session_id, std::string const& method,
                                     Json params);
/// "account/login/start" with loginType (else {"type": "chatgpt"}); opens
/// the returned "authUrl", else "verificationUrl", when it is a web address.
std::expected<Json, std::string> codex_login(Shell& shell, AppState& state, std::string const& session_id,
                                             std::optional<Json> login_type);
/// Every page of "mcpServerStatus/list" as {"data": [...]}.
std::expected<Json, std::string> codex_list_mcp_status(AppState& state, std::string const& session_id);
/// Creates config.toml in the Codex home when missing, then opens it.
std::expected<Json, std::string> codex_open_config_toml(Shell& shell);
/// The Codex CLI's detection and, when one was found, its sign-in probe:
/// {"installed", "version", "parsed_version", "binary_path", "authenticated"}.
/// Never fails: a missing CLI or a failed probe reads as false or null.
Json check_codex_status();

}  // namespace commands::codex

/// Adds the eight account and configuration commands and check_codex_status.
void register_codex_commands(CommandRegistry& registry);

}  // namespace ravel
