#include "agents/grok/managed_home.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/app_paths.h"
#include "core/fs.h"
#include "json/json.h"

namespace ravel::agents::grok {

namespace {

// The approval hook the Grok CLI runs before every tool call. A verdict
// reaches the CLI only when curl succeeded (--fail turns an HTTP error into a
// failure) and the answer is one non-empty JSON object; anything else denies
// with exit status 2, because the CLI runs the tool when its hook gives no
// verdict. The token header is read from a process substitution so that the
// token never appears in the process list.
constexpr std::string_view kHookTemplate = R"HOOK(#!/bin/bash
# Ravelthorn Grok approval hook — DO NOT EDIT (auto-generated).
# Reads the Grok CLI's pre_tool_use payload from stdin, forwards it to the
# local approval server and echoes the server's verdict. It does no JSON
# reshaping: the server already answers in the Grok CLI's hook dialect.
# Without a verdict from the server the call is denied (exit status 2).

INPUT=$(cat)

if [ -n "$RAVELTHORN_SESSION_ID" ]; then
  if command -v jq >/dev/null 2>&1; then
    INPUT=$(printf '%s' "$INPUT" | jq -c --arg sid "$RAVELTHORN_SESSION_ID" '.wexel_session_id = $sid' 2>/dev/null)
  else
    INPUT=$(printf '%s' "$INPUT" | sed "s/^{/{\"wexel_session_id\":\"${RAVELTHORN_SESSION_ID}\",/")
  fi
fi

RESP=$(printf '%s' "$INPUT" | curl -s --fail --max-time __REQUEST_TIMEOUT__ -X POST \
  -H "Content-Type: application/json" \
  -H @<(printf 'X-Ravelthorn-Approval-Token: %s\n' "$RAVELTHORN_APPROVAL_TOKEN") \
  -d @- "http://127.0.0.1:${RAVELTHORN_APPROVAL_PORT}/grok-tool-approval" 2>/dev/null)
CURL_EXIT=$?

is_verdict() {
  [ -n "$RESP" ] || return 1
  if command -v jq >/dev/null 2>&1; then
    printf '%s' "$RESP" | jq -e -s 'length == 1 and (.[0] | type == "object" and length > 0)' >/dev/null 2>&1
  else
    local re='^[[:space:]]*\{[[:space:]]*".*\}[[:space:]]*$'
    [[ $RESP =~ $re ]]
  fi
}

if [ "$CURL_EXIT" -eq 0 ] && is_verdict; then
  printf '%s\n' "$RESP"
  exit 0
fi

printf '%s\n' '{"decision":"deny","reason":"Ravelthorn could not be reached to approve this tool call."}'
exit 2
)HOOK";

constexpr std::string_view kRequestTimeoutPlaceholder = "__REQUEST_TIMEOUT__";

constexpr std::string_view kManagedConfig =
    "# Ravelthorn-managed Grok configuration — DO NOT EDIT (regenerated per spawn).\n"
    "#\n"
    "# Ravelthorn owns permission enforcement through the PreToolUse hook in\n"
    "# hooks/gate.json. Foreign-harness discovery is switched off so no ambient\n"
    "# ~/.claude or ~/.cursor configuration can add hooks, MCP servers or\n"
    "# instructions that Ravelthorn did not put there.\n"
    "\n"
    "[compat.claude]\n"
    "skills = false\n"
    "rules = false\n"
    "agents = false\n"
    "mcps = false\n"
    "hooks = false\n"
    "sessions = false\n"
    "\n"
    "[compat.cursor]\n"
    "skills = false\n"
    "rules = false\n"
    "agents = false\n"
    "mcps = false\n"
    "hooks = false\n"
    "sessions = false\n"
    "\n"
    "[compat.codex]\n"
    "sessions = false\n"
    "\n"
    "[features]\n"
    "telemetry = false\n"
    "\n"
    "[cli]\n"
    "auto_update = false\n";

// The sign-in files staged into the managed home, in this order.
constexpr std::string_view kCredentialFiles[] = {"auth.json", "agent_id"};

constexpr mode_t kDefaultFileMode = 0644;

AgentError spawn_failed(std::string_view what, std::string_view detail) {
    return AgentError::spawn_failed(fmt::format("{}: {}", what, detail));
}

std::string errno_text(int err) { return AppError::io_errno(err).text(); }

// Replaces path with content through a temporary sibling, unless path already
// is a regular file holding exactly content. A running Grok CLI may be reading
// the old file (bash reads a script as it runs it), so it is never rewritten
// in place.
Result<void> replace_if_changed(fs::path const& path, std::string_view content, mode_t mode) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::regular) {
        if (auto current = read_file(path); current && *current == content) return {};
    }
    return atomic_write_file(path, content, AtomicWriteOptions{.mode = mode});
}

}  // namespace

std::string hook_script_text() {
    std::string text(kHookTemplate);
    std::string const limit = std::to_string(kHookRequestTimeoutSecs);
    for (std::size_t pos = text.find(kRequestTimeoutPlaceholder); pos != std::string::npos;
         pos = text.find(kRequestTimeoutPlaceholder, pos + limit.size()))
        text.replace(pos, kRequestTimeoutPlaceholder.size(), limit);
    return text;
}

std::string_view managed_config_text() { return kManagedConfig; }

std::string gate_json_text(fs::path const& hook_script) {
    Json hook = Json::object();
    hook["type"] = "command";
    hook["command"] = path_text(hook_script);
    hook["timeout"] = kHookTimeoutSecs;
    Json matcher = Json::object();
    matcher["hooks"] = Json::array({hook});
    Json hooks = Json::object();
    hooks["PreToolUse"] = Json::array({matcher});
    Json gate = Json::object();
    gate["hooks"] = std::move(hooks);
    return dump_json_pretty(gate, 2) + "\n";
}

AgentResult<fs::path> ensure_hook_script() {
    auto home = home_dir();
    if (!home) return std::unexpected(AgentError::spawn_failed("Cannot determine home directory for the grok hook"));
    return ensure_hook_script_in(*home);
}

AgentResult<fs::path> ensure_hook_script_in(fs::path const& home) {
    fs::path const dir = home / ".ravelthorn";
    // The folder also holds the Claude Code hooks and their log: created
    // private, as the Claude Code side creates it.
    if (auto created = create_private_directory(dir); !created)
        return std::unexpected(spawn_failed("Could not create ~/.ravelthorn", created.error().text()));
    fs::path const path = dir / kHookScriptName;
    if (auto written = replace_if_changed(path, hook_script_text(), 0755); !written)
        return std::unexpected(spawn_failed("Could not write the grok hook script", written.error().text()));
    if (::chmod(path.c_str(), 0755) != 0)
        return std::unexpected(spawn_failed("Could not chmod the grok hook script", errno_text(errno)));
    return path;
}

AgentResult<fs::path> prepare_managed_home(fs::path const& hook_script) {
    auto home = home_dir();
    if (!home) return std::unexpected(AgentError::spawn_failed("Cannot determine the home directory for GROK_HOME"));
    fs::path const managed_home = *home / ".ravelthorn" / kManagedHomeName;
    auto source_home = home_dir();
    if (!source_home)
        return std::unexpected(AgentError::spawn_failed("Cannot determine the home directory for grok credentials"));
    return prepare_managed_home_at(managed_home, hook_script, *source_home / ".grok");
}

AgentResult<fs::path> prepare_managed_home_at(fs::path const& managed_home, fs::path const& hook_script,
                                              fs::path const& credential_source) {
    std::error_code ec;
    fs::create_directories(managed_home / "hooks", ec);
    if (ec) return std::unexpected(spawn_failed("Could not create the managed GROK_HOME", AppError::io(ec).text()));
    if (::chmod(managed_home.c_str(), 0700) != 0)
        return std::unexpected(spawn_failed("Could not secure the managed GROK_HOME", errno_text(errno)));
    if (auto written = replace_if_changed(managed_home / "config.toml", kManagedConfig, kDefaultFileMode); !written)
        return std::unexpected(spawn_failed("Could not write the managed grok config", written.error().text()));
    if (auto written = replace_if_changed(managed_home / "hooks" / "gate.json", gate_json_text(hook_script),
                                          kDefaultFileMode);
        !written)
        return std::unexpected(spawn_failed("Could not write the grok approval gate", written.error().text()));
    if (auto staged = copy_credentials(managed_home, credential_source); !staged)
        return std::unexpected(staged.error());
    return managed_home;
}

AgentResult<void> copy_credentials(fs::path const& managed_home, fs::path const& source_dir) {
    for (std::string_view name : kCredentialFiles) {
        fs::path const source = source_dir / name;
        std::error_code ec;
        if (!fs::is_regular_file(source, ec)) continue;
        fs::path const target = managed_home / name;
        // Written whole through a temporary sibling that already has mode
        // 0600: a running Grok CLI never reads half a sign-in file, and the
        // copy is never readable by others, not even for a moment.
        auto content = read_file(source);
        if (!content) return std::unexpected(spawn_failed("Could not stage grok credentials", content.error().text()));
        if (auto written = replace_if_changed(target, *content, 0600); !written)
            return std::unexpected(spawn_failed("Could not stage grok credentials", written.error().text()));
        if (::chmod(target.c_str(), 0600) != 0)
            return std::unexpected(spawn_failed("Could not secure the staged grok credential", errno_text(errno)));
    }
    return {};
}

std::vector<std::pair<std::string, std::string>> build_env(fs::path const& managed_home, std::uint16_t approval_port,
                                                           std::string_view session_id,
                                                           std::string_view approval_token) {
    return {
        {"GROK_HOME", path_text(managed_home)},
        {"RAVELTHORN_APPROVAL_PORT", std::to_string(approval_port)},
        {"RAVELTHORN_SESSION_ID", std::string(session_id)},
        {"RAVELTHORN_APPROVAL_TOKEN", std::string(approval_token)},
    };
}

}  // namespace ravel::agents::grok
