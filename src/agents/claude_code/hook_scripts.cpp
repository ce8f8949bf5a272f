#include "agents/claude_code/hook_scripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/private_folders.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "json/json.h"
#include "process/login_path.h"

namespace ravel::agents::claude_code {

namespace {

// The approval hook. The server's answer reaches the CLI only when curl
// succeeded with status 200 and the body is one JSON object carrying
// hookSpecificOutput.permissionDecision; anything else (an unreachable or
// failing server, an error page, an empty or malformed body) prints the deny
// answer, because the CLI runs the tool when a hook prints no decision. The
// token header is read from a process substitution so that it never appears
// in the process list. umask 077 keeps the log private to the user.
constexpr std::string_view kApprovalHookTemplate = R"HOOK(#!/bin/bash
# Ravelthorn tool approval hook — DO NOT EDIT (auto-generated, v2)
# Asks the local approval server about the tool call the CLI is about to make
# and prints its decision; anything but a decision from the server denies.
umask 077

__HOOK_HELPER__INPUT=$(cat)

TOOL_NAME=""
TOOL_RE='"tool_name"[[:space:]]*:[[:space:]]*"([^"]*)"'
if [[ $INPUT =~ $TOOL_RE ]]; then TOOL_NAME=${BASH_REMATCH[1]}; fi

ZQ_HOOK_LOG="$HOME/.ravelthorn/approval-hook.log"
# Whether $1 is absent or a regular file of the user's with no other name
# (not a link): only such a log is measured, moved or appended to, never
# what a link names and never a pipe, which would hold the answer back.
zq_own_or_absent() {
  [ -L "$1" ] && return 1
  [ -e "$1" ] || return 0
  [ -f "$1" ] && [ -O "$1" ] && [ "$(stat -c %h -- "$1")" = 1 ]
}
zq_log() {
  [ "$RAVELTHORN_MANAGED_ORCHESTRATION" = "1" ] && return 0
  {
    local dir=${ZQ_HOOK_LOG%/*}
    [ -d "$dir" ] && [ ! -L "$dir" ] && [ -O "$dir" ] || return 0
    zq_own_or_absent "$ZQ_HOOK_LOG" || return 0
    local size=0
    [ -f "$ZQ_HOOK_LOG" ] && size=$(wc -c < "$ZQ_HOOK_LOG")
    if [ "${size:-0}" -gt 2000000 ]; then
      zq_own_or_absent "$ZQ_HOOK_LOG.1" && mv -fT "$ZQ_HOOK_LOG" "$ZQ_HOOK_LOG.1"
    fi
    zq_own_or_absent "$ZQ_HOOK_LOG" || return 0
    printf '%s tool=%s session=%s branch=%s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
      "${TOOL_NAME:-?}" "${RAVELTHORN_SESSION_ID:-?}" "$1" "$2" >> "$ZQ_HOOK_LOG"
  } 2>/dev/null
  return 0
}

HAVE_JQ=0
command -v jq >/dev/null 2>&1 && HAVE_JQ=1

BODY=$INPUT
if [ -n "$RAVELTHORN_SESSION_ID" ]; then
  if [ "$HAVE_JQ" = 1 ]; then
    WITH_ID=$(printf '%s' "$INPUT" | jq -c --arg sid "$RAVELTHORN_SESSION_ID" '.wexel_session_id = $sid' 2>/dev/null)
    [ -n "$WITH_ID" ] && BODY=$WITH_ID
  elif [[ $INPUT == "{"* ]]; then
    BODY="{\"wexel_session_id\":\"$RAVELTHORN_SESSION_ID\",${INPUT#\{}"
  fi
fi

RESP=$(printf '%s' "$BODY" | curl -s --fail --max-time __CURL_MAX_TIME__ -X POST \
  -H "Content-Type: application/json" \
  -H @<(printf 'X-Ravelthorn-Approval-Token: %s\n' "$RAVELTHORN_APPROVAL_TOKEN") \
  --data-binary @- -w '\n%{http_code}' \
  "http://127.0.0.1:${RAVELTHORN_APPROVAL_PORT}/tool-approval" 2>/dev/null)
CURL_EXIT=$?
HTTP_STATUS=""
case $RESP in
  *$'\n'*) HTTP_STATUS=${RESP##*$'\n'}; RESP=${RESP%$'\n'*} ;;
esac

is_decision() {
  [ -n "$RESP" ] || return 1
  if [ "$HAVE_JQ" = 1 ]; then
    printf '%s' "$RESP" | jq -e -s 'length == 1 and (.[0] | type == "object"
      and (.hookSpecificOutput | type == "object")
      and (.hookSpecificOutput.permissionDecision | type == "string"))' >/dev/null 2>&1
  else
    local re='^[[:space:]]*\{.*"hookSpecificOutput"[[:space:]]*:[[:space:]]*\{.*"permissionDecision"[[:space:]]*:[[:space:]]*"[^"]*".*\}[[:space:]]*$'
    [[ $RESP =~ $re ]]
  fi
}

# The answer goes first, and the output ends there: the decision never waits
# on the log.
if [ "$CURL_EXIT" -eq 0 ] && [ "$HTTP_STATUS" = "200" ] && is_decision; then
  FLAT=${RESP//$'\n'/}
  printf '%s\n' "$RESP"
  exec >&-
  zq_log forward "curl_exit=$CURL_EXIT resp=${FLAT:0:200}"
else
  printf '%s\n' '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Ravelthorn approval server unavailable"}}'
  exec >&-
  zq_log curl-fail "curl_exit=$CURL_EXIT"
fi
exit 0
)HOOK";

// The title hook. The CLI sends the prompt under "prompt" ("message" and
// "content" are read as fallbacks). Without jq the title is escaped for JSON
// by hand; a title that would still hold a control character prints nothing.
constexpr std::string_view kTitleHookTemplate = R"HOOK(#!/bin/bash
# Ravelthorn session title hook — DO NOT EDIT (auto-generated)
# Prints a short session title made from the submitted prompt.
__HOOK_HELPER__INPUT=$(cat)

json_string_member() {
  local re="\"$1\"[[:space:]]*:[[:space:]]*\"([^\"]*)\""
  [[ $INPUT =~ $re ]] && printf '%s' "${BASH_REMATCH[1]}"
}

HAVE_JQ=0
command -v jq >/dev/null 2>&1 && HAVE_JQ=1

if [ "$HAVE_JQ" = 1 ]; then
  MSG=$(printf '%s' "$INPUT" | jq -r '(.prompt // .message // .content // "") | tostring' 2>/dev/null)
else
  MSG=$(json_string_member prompt)
  [ -n "$MSG" ] || MSG=$(json_string_member message)
  [ -n "$MSG" ] || MSG=$(json_string_member content)
fi

[ "${#MSG}" -ge 3 ] || exit 0

MSG=$(printf '%s\n' "$MSG" | sed -e '/^\[Attached file: /d' | sed -e '/./,$!d')
[ -n "$MSG" ] || MSG="Attachment"

if [ "${#MSG}" -gt 80 ]; then
  TITLE=$(export LC_ALL=C; CUT=${MSG:0:80}; printf '%s...' "${CUT% *}")
else
  TITLE=$MSG
fi

if [ "$HAVE_JQ" = 1 ]; then
  jq -nc --arg t "$TITLE" '{hookSpecificOutput:{sessionTitle:$t}}'
else
  ESC=${TITLE//\\/\\\\}
  ESC=${ESC//\"/\\\"}
  ESC=${ESC//$'\t'/\\t}
  ESC=${ESC//$'\n'/\\n}
  ESC=${ESC//$'\r'/\\r}
  [[ $ESC == *[[:cntrl:]]* ]] && exit 0
  printf '{"hookSpecificOutput":{"sessionTitle":"%s"}}\n' "$ESC"
fi
exit 0
)HOOK";

constexpr std::string_view kCurlMaxTimePlaceholder = "__CURL_MAX_TIME__";
constexpr std::string_view kHelperPlaceholder = "__HOOK_HELPER__";
constexpr std::string_view kHelperFileName = "ravelthorn-hook";

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    for (std::size_t pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos + value.size()))
        text.replace(pos, placeholder.size(), value);
}

// The lines that hand a hook call to the native helper when it is installed.
// The helper prints what the script's jq path would; an input it does not
// read that way comes back to the script with RAVELTHORN_HOOK_FALLBACK set.
std::string helper_lines(std::optional<std::filesystem::path> const& helper, std::string_view arguments) {
    if (!helper) return {};
    return fmt::format(
        "ZQ_HOOK_HELPER={}\n"
        "if [ -z \"$RAVELTHORN_HOOK_FALLBACK\" ] && [ -x \"$ZQ_HOOK_HELPER\" ]; then\n"
        "  exec \"$ZQ_HOOK_HELPER\" {}\n"
        "fi\n\n",
        shell_single_quote(helper->string()), arguments);
}

Result<std::filesystem::path> write_hook_script(std::string_view file_name, std::string_view text,
                                                std::string_view write_error) {
    DirHandle const dir = TRY(open_ravelthorn_dir());
    // What a write cut short left under a temporary name goes first.
    if (auto swept = sweep_stranded_temporaries(dir); !swept)
        spdlog::warn("[hook-scripts] The stranded temporaries of {} could not be swept: {}",
                     debug_quote(dir.path().native()), swept.error().text());
    // The new text is written whole under a temporary name, made 0755 through
    // its descriptor, and takes the script's name in one step, so a CLI
    // starting a hook meanwhile runs either the old or the new script, never
    // a half-written one, and nothing is ever changed through the name.
    std::vector<MovedAside> moved_aside;
    auto written = replace_own_file(dir, file_name, text, 0755, moved_aside);
    for (auto const& moved : moved_aside)
        spdlog::warn("[hook-scripts] The hook script {} {}; it was moved aside to {} and the script written anew",
                     debug_quote(moved.from.native()), moved.why, debug_quote(moved.to.native()));
    if (!written)
        return std::unexpected(AppError::claude_cli(fmt::format("{}: {}", write_error, written.error().cause())));
    return dir.path() / std::string(file_name);
}

// Whether a PreToolUse entry runs an approval hook of an earlier version.
bool is_legacy_hook_entry(Json const& entry) {
    if (!entry.is_object()) return false;
    auto hooks = entry.find("hooks");
    if (hooks == entry.end() || !hooks->is_array() || hooks->empty()) return false;
    Json const& first = hooks->front();
    if (!first.is_object()) return false;
    auto command = first.find("command");
    if (command == first.end() || !command->is_string()) return false;
    std::string const& text = command->get_ref<std::string const&>();
    return text.find(".ravelthorn/approval-hook.sh") != std::string::npos ||
           text.find(".brindlecove/approval-hook.sh") != std::string::npos;
}

// Removes key from object the way the settings file's earlier writer did:
// the object's last member takes the removed member's place.
void swap_remove_member(Json& object, std::string const& key) {
    Json rebuilt = Json::object();
    auto last = std::prev(object.end());
    bool const removing_last = last.key() == key;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == key) {
            if (!removing_last) rebuilt[last.key()] = *last;
            continue;
        }
        if (!removing_last && it == last) continue;
        rebuilt[it.key()] = *it;
    }
    object = std::move(rebuilt);
}

}  // namespace

std::optional<std::filesystem::path> installed_hook_helper() {
    std::error_code ec;
    std::filesystem::path const exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    std::filesystem::path helper = exe.parent_path() / kHelperFileName;
    struct stat st {};
    if (::stat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(helper.c_str(), X_OK) != 0)
        return std::nullopt;
    return helper;
}

std::string approval_hook_script_text() { return approval_hook_script_text(std::nullopt); }

std::string approval_hook_script_text(std::optional<std::filesystem::path> const& helper) {
    std::string text(kApprovalHookTemplate);
    replace_all(text, kHelperPlaceholder, helper_lines(helper, "approval \"$0\" __CURL_MAX_TIME__"));
    replace_all(text, kCurlMaxTimePlaceholder, std::to_string(kHookCurlMaxTimeSecs));
    return text;
}

std::string title_hook_script_text(std::optional<std::filesystem::path> const& helper) {
    std::string text(kTitleHookTemplate);
    replace_all(text, kHelperPlaceholder, helper_lines(helper, "title \"$0\""));
    return text;
}

std::expected<DirHandle, std::string> open_ravelthorn_dir_in(std::filesystem::path const& home) {
    // The home folder is the user's, reached as the system resolves it; the
    // application's folder in it is reached without following a link, made
    // 0700 where missing, and one that exists keeps the mode the user gave it.
    auto dir = open_own_folder_in_home(home, ".ravelthorn");
    if (!dir) return std::unexpected(dir.error().cause());
    return std::move(*dir);
}

Result<DirHandle> open_ravelthorn_dir() {
    auto home = home_dir();
    if (!home) return std::unexpected(AppError::claude_cli("Cannot determine home directory"));
    auto dir = open_ravelthorn_dir_in(*home);
    if (!dir) return std::unexpected(AppError::claude_cli(fmt::format("Failed to create ~/.ravelthorn: {}", dir.error())));
    return std::move(*dir);
}

Result<std::filesystem::path> ensure_hook_script() { return ensure_hook_script(installed_hook_helper()); }

Result<std::filesystem::path> ensure_hook_script(std::optional<std::filesystem::path> const& helper) {
    return write_hook_script("approval-hook.sh", approval_hook_script_text(helper), "Failed to write hook script");
}

Result<std::filesystem::path> ensure_title_hook_script() {
    return ensure_title_hook_script(installed_hook_helper());
}

Result<std::filesystem::path> ensure_title_hook_script(std::optional<std::filesystem::path> const& helper) {
    return write_hook_script("title-hook.sh", title_hook_script_text(helper), "Failed to write title hook script");
}

void cleanup_legacy_hook_config(std::filesystem::path const& working_dir) {
    std::filesystem::path const path = working_dir / ".claude" / "settings.local.json";
    auto text = read_file(path);
    if (!text) return;
    auto parsed = parse_json(*text);
    if (!parsed) return;
    Json doc = std::move(*parsed);
    if (!doc.is_object()) return;
    auto hooks = doc.find("hooks");
    if (hooks == doc.end()) return;
    auto pre = hooks->is_object() ? hooks->find("PreToolUse") : hooks->end();
    if (!hooks->is_object() || pre == hooks->end() || !pre->is_array()) return;

    Json kept = Json::array();
    for (auto const& entry : *pre)
        if (!is_legacy_hook_entry(entry)) kept.push_back(entry);
    if (kept.size() == pre->size()) return;
    *pre = std::move(kept);
    if (pre->empty()) {
        swap_remove_member(*hooks, "PreToolUse");
        if (hooks->empty()) swap_remove_member(doc, "hooks");
    }

    struct stat st {};
    mode_t const mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    auto written = atomic_write_file(path, dump_json_pretty(doc, 2), AtomicWriteOptions{.mode = mode});
    if (!written) {
        spdlog::warn("Failed to clean up legacy hook in {}: {}", path.string(), written.error().text());
        return;
    }
    spdlog::info("Cleaned up legacy Ravelthorn hook from {}", path.string());
}

}  // namespace ravel::agents::claude_code
