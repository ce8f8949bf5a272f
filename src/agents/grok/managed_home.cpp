#include "agents/grok/managed_home.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include <fcntl.h>

#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/fs.h"
#include "core/lines_and_reads.h"
#include "core/own_files.h"
#include "core/private_folders.h"
#include "core/regular_file_read.h"
#include "core/text.h"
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

// Why a generated file could not be placed: its write, or the mode set on
// the unchanged file found there.
struct GrokPlaceError {
    bool chmod = false;
    std::string text;
};

// Puts content at name in dir through the folder's descriptor, unless the
// application's own file there already holds exactly content (its mode is
// then set to mode on its descriptor where it differs). A running Grok CLI
// may be reading the old file (bash reads a script as it runs it), so it is
// never rewritten in place: the new file, written whole with mode under a
// temporary name, takes the name in one step. A file with another name too
// is read as it is, and never has its mode set: where its mode differs, it
// is replaced whole, the other name keeping its file. A stranger at the name
// (a link, a folder, a pipe, another user's file) is left as it is and the
// write refused; one that takes the name while the file is placed is moved
// aside whole and named in the log.
std::expected<void, GrokPlaceError> place_grok_file_if_changed(DirHandle const& dir, std::string_view name,
                                                 std::string_view content, mode_t mode) {
    auto current = open_own_file(dir, name, O_RDONLY, {.missing = Missing::Fail, .stranger = Stranger::Leave});
    if (current) {
        auto bytes = read_to_end(current->fd.get());
        struct ::stat st {};
        if (bytes && *bytes == content && ::fstat(current->fd.get(), &st) == 0 &&
            ((st.st_mode & 07777) == mode || !has_another_name(st))) {
            if ((st.st_mode & 07777) != mode && ::fchmod(current->fd.get(), mode) != 0)
                return std::unexpected(GrokPlaceError{true, errno_text(errno)});
            return {};
        }
    } else if (!current.error().missing()) {
        return std::unexpected(GrokPlaceError{false, current.error().cause()});
    }
    std::vector<MovedAside> moved_aside;
    auto written = replace_own_file(dir, name, content, mode, moved_aside);
    for (auto const& moved : moved_aside)
        spdlog::warn("[grok] {} {}; it was moved aside to {}", debug_quote(moved.from.native()), moved.why,
                     debug_quote(moved.to.native()));
    if (!written) return std::unexpected(GrokPlaceError{false, written.error().cause()});
    return {};
}

// The folder name of parent as the application's own, held: made 0700 where
// missing, set to 0700 on its descriptor where it was not; a link or anything
// else standing there is left as it is and refused.
OwnResult<DirHandle> grok_own_folder(DirHandle const& parent, std::string_view name) {
    auto folder = open_own_folder(parent, name, {.missing = Missing::Create, .stranger = Stranger::Leave});
    if (!folder) return std::unexpected(std::move(folder.error()));
    return std::move(folder->dir);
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
    // The folder also holds the Claude Code hooks and their log: reached and
    // made as the Claude Code side reaches and makes it.
    auto dir = open_own_folder_in_home(home, ".ravelthorn");
    if (!dir) return std::unexpected(spawn_failed("Could not create ~/.ravelthorn", dir.error().cause()));
    // The script goes through the folder's descriptor with its mode set on
    // the new file's descriptor; one found unchanged gets its mode the same
    // way, never by its name.
    auto placed = place_grok_file_if_changed(*dir, kHookScriptName, hook_script_text(), 0755);
    if (!placed)
        return std::unexpected(spawn_failed(
            placed.error().chmod ? "Could not chmod the grok hook script" : "Could not write the grok hook script",
            placed.error().text));
    return dir->path() / kHookScriptName;
}

AgentResult<fs::path> prepare_managed_home(fs::path const& hook_script) {
    auto home = home_dir();
    if (!home) return std::unexpected(AgentError::spawn_failed("Cannot determine the home directory for GROK_HOME"));
    auto source_home = home_dir();
    if (!source_home)
        return std::unexpected(AgentError::spawn_failed("Cannot determine the home directory for grok credentials"));
    auto holder = open_own_folder_in_home(*home, ".ravelthorn");
    if (!holder)
        return std::unexpected(spawn_failed("Could not create the managed GROK_HOME", holder.error().cause()));
    return prepare_managed_home_in(*holder, kManagedHomeName, hook_script, *source_home / ".grok");
}

AgentResult<fs::path> prepare_managed_home_at(fs::path const& managed_home, fs::path const& hook_script,
                                              fs::path const& credential_source) {
    // The folder that holds the home is reached as the system resolves it,
    // made private where missing; the home below it never through a link:
    // a link at its name is refused, and nothing is made or has its mode
    // changed where it leads. From here on every step goes through the held
    // home, whatever takes its name meanwhile.
    fs::path const parent = managed_home.parent_path().empty() ? fs::path(".") : managed_home.parent_path();
    auto holder = open_private_root(parent);
    if (!holder)
        return std::unexpected(spawn_failed("Could not create the managed GROK_HOME", holder.error().cause()));
    return prepare_managed_home_in(*holder, managed_home.filename().native(), hook_script, credential_source);
}

AgentResult<fs::path> prepare_managed_home_in(DirHandle const& holder, std::string_view name, fs::path const& hook_script,
                                              fs::path const& credential_source) {
    auto home = grok_own_folder(holder, name);
    if (!home)
        return std::unexpected(spawn_failed("Could not create the managed GROK_HOME", home.error().cause()));
    auto hooks = grok_own_folder(*home, "hooks");
    if (!hooks)
        return std::unexpected(spawn_failed("Could not create the managed GROK_HOME", hooks.error().cause()));
    if (auto written = place_grok_file_if_changed(*home, "config.toml", kManagedConfig, kDefaultFileMode); !written)
        return std::unexpected(spawn_failed("Could not write the managed grok config", written.error().text));
    if (auto written = place_grok_file_if_changed(*hooks, "gate.json", gate_json_text(hook_script), kDefaultFileMode); !written)
        return std::unexpected(spawn_failed("Could not write the grok approval gate", written.error().text));
    if (auto staged = copy_credentials(*home, credential_source); !staged) return std::unexpected(staged.error());
    return home->path();
}

AgentResult<void> copy_credentials(DirHandle const& managed_home, fs::path const& source_dir) {
    for (std::string_view name : kCredentialFiles) {
        fs::path const source = source_dir / name;
        std::error_code ec;
        if (!fs::is_regular_file(source, ec)) continue;
        // Read without waiting on a pipe put there meanwhile.
        auto opened = open_regular_file(source);
        if (!opened) return std::unexpected(spawn_failed("Could not stage grok credentials", opened.error().text()));
        auto content = read_to_end(opened->get());
        if (!content) return std::unexpected(spawn_failed("Could not stage grok credentials", errno_text(content.error())));
        // Written whole, already of mode 0600, under a temporary name that
        // then takes the name: a running Grok CLI never reads half a sign-in
        // file, and the copy is never readable by others, not even for a
        // moment. An unchanged copy of another mode is set to 0600 on its
        // descriptor.
        auto placed = place_grok_file_if_changed(managed_home, name, *content, 0600);
        if (!placed)
            return std::unexpected(spawn_failed(placed.error().chmod ? "Could not secure the staged grok credential"
                                                                     : "Could not stage grok credentials",
                                                placed.error().text));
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
