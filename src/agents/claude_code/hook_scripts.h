// The two shell scripts the Claude Code CLI runs as hooks: the approval hook
// (PreToolUse), which asks the local approval server about every tool call
// and denies when no valid decision comes back, and the title hook
// (UserPromptSubmit), which derives a session title from the prompt. Both
// live in ~/.ravelthorn. Also the clean-up of the hook entries older versions
// left in a project's .claude/settings.local.json.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ravel::agents::claude_code {

/// Seconds the approval hook allows for its whole HTTP exchange.
inline constexpr int kHookCurlMaxTimeSecs = 320;

/// The approval hook's text (the HTTP limit filled in).
std::string approval_hook_script_text();
/// The title hook's text.
std::string_view title_hook_script_text();

/// ~/.ravelthorn, created with mode 0700 when missing. Errors:
/// "Cannot determine home directory", "Failed to create ~/.ravelthorn: {}".
Result<std::filesystem::path> ensure_ravelthorn_dir();

/// Writes ~/.ravelthorn/approval-hook.sh (mode 0755; a temporary sibling
/// renamed into place) and returns its path. Errors are ClaudeCliError.
Result<std::filesystem::path> ensure_hook_script();
/// Writes ~/.ravelthorn/title-hook.sh the same way.
Result<std::filesystem::path> ensure_title_hook_script();

/// Removes approval-hook entries of earlier versions from
/// {working_dir}/.claude/settings.local.json; never fails (a failed write is
/// logged, an unreadable or malformed file is left untouched).
void cleanup_legacy_hook_config(std::filesystem::path const& working_dir);

}  // namespace ravel::agents::claude_code
