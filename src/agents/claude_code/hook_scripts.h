// The two shell scripts the Claude Code CLI runs as hooks: the approval hook
// (PreToolUse), which asks the local approval server about every tool call
// and denies when no valid decision comes back, and the title hook
// (UserPromptSubmit), which derives a session title from the prompt. Both
// live in ~/.ravelthorn. Also the clean-up of the hook entries older versions
// left in a project's .claude/settings.local.json.
//
// The approval hook prints a decision only when the server answered 200 with
// one JSON object carrying it, and denies otherwise; it prints its answer
// before it logs, and appends to its log only where that is a regular file of
// the user's with one name (or where nothing stands yet). When the native
// helper "ravelthorn-hook" stands beside the executable, each script hands
// its whole call to it; an input the helper does not read as the script's jq
// path would comes back to the script with RAVELTHORN_HOOK_FALLBACK=1.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/dir_handle.h"
#include "core/result.h"

namespace ravel::agents::claude_code {

/// Seconds the approval hook allows for its whole HTTP exchange.
inline constexpr int kHookCurlMaxTimeSecs = 320;

/// The native hook helper ("ravelthorn-hook") beside the running executable,
/// when it is there and executable.
std::optional<std::filesystem::path> installed_hook_helper();

/// The approval hook's text (the HTTP limit filled in), without a helper.
std::string approval_hook_script_text();
/// The approval hook's text handing its calls to helper when given.
std::string approval_hook_script_text(std::optional<std::filesystem::path> const& helper);
/// The title hook's text, handing its calls to helper when given.
std::string title_hook_script_text(std::optional<std::filesystem::path> const& helper = std::nullopt);

/// The folder .ravelthorn of home, held by its descriptor: made 0700 when
/// missing (home with its missing parents too, as the system resolves it),
/// an existing one keeping its mode. It is reached without following a link:
/// a link there, or anything but a folder of the user's, is refused, nothing
/// made or changed where it leads. The error is the cause.
std::expected<DirHandle, std::string> open_ravelthorn_dir_in(std::filesystem::path const& home);
/// ~/.ravelthorn, as open_ravelthorn_dir_in opens it. Errors:
/// "Cannot determine home directory", "Failed to create ~/.ravelthorn: {}".
Result<DirHandle> open_ravelthorn_dir();

/// Writes ~/.ravelthorn/approval-hook.sh, handing its calls to the installed
/// helper, and returns its path: written whole under a temporary name, made
/// 0755 through its descriptor, and put in place in one step; a stranger at
/// the name (a link, a second name of a file, a pipe, a folder, another
/// user's file) is moved aside whole and named in the log, never written or
/// changed. Errors are ClaudeCliError: the folder's, or "Failed to write hook
/// script: {}".
Result<std::filesystem::path> ensure_hook_script();
/// The same with the given helper (none: the script's jq and plain paths).
Result<std::filesystem::path> ensure_hook_script(std::optional<std::filesystem::path> const& helper);
/// Writes ~/.ravelthorn/title-hook.sh the same way.
Result<std::filesystem::path> ensure_title_hook_script();
Result<std::filesystem::path> ensure_title_hook_script(std::optional<std::filesystem::path> const& helper);

/// Removes approval-hook entries of earlier versions from
/// {working_dir}/.claude/settings.local.json; never fails (a failed write is
/// logged, an unreadable or malformed file is left untouched).
void cleanup_legacy_hook_config(std::filesystem::path const& working_dir);

}  // namespace ravel::agents::claude_code
