// The Claude Code CLI's command line for one session: the fixed argument list
// of each session kind, the --settings document with the approval and title
// hooks, the --mcp-config document of the loopback MCP servers (handed to the
// CLI on a descriptor, never on the command line), the appended
// system prompt, and the checks a managed session's CLI must pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/claude_code/stream_records.h"
#include "process/semver.h"
#include "project_context/tools/bridge.h"

namespace ravel::agents::claude_code {

/// The oldest CLI a managed session may run (2.1.207).
SemVer minimum_managed_claude_version();

/// The fixed words that start every command line: the managed list when
/// managed (it wins over response-only), else the response-only list when
/// response-only, else the ordinary list.
std::vector<std::string> claude_spawn_args(bool response_only, bool managed);

/// The hook scripts a session's settings register.
struct HookScriptPaths {
    std::string approval_hook;
    std::string title_hook;
};

/// The command text that runs a hook script: bash "path". A path holding a
/// character the shell would interpret inside double quotes ('"', '$', '`',
/// '\') is written in single quotes instead.
std::string hook_command_text(std::string_view script_path);

/// The compact --settings document: both thinking switches, and the
/// PreToolUse and UserPromptSubmit hooks when hook paths are given.
std::string build_session_settings_json(std::optional<HookScriptPaths> const& hooks);

/// The compact --mcp-config document of the servers whose trimmed name and
/// URL are both non-empty; none when no server is left.
std::optional<std::string> internal_mcp_config_json(
    std::vector<project_context::tools::bridge::InternalMcpServer> const& servers);

/// The trimmed, non-blank instruction texts joined by one empty line; none
/// when nothing is left.
std::optional<std::string> combine_session_instructions(std::optional<std::string> const& instructions,
                                                        std::optional<std::string> const& extra_instructions);

/// The fixed instruction appended to every session's system prompt: how to
/// ask the user a multiple-choice question.
std::string_view question_block_instruction();

/// The --append-system-prompt value: the combined instructions, an empty
/// line and the question block; the question block alone for none or blank.
std::string appended_system_prompt(std::optional<std::string> const& combined_instructions);

/// The refusal text when a managed session's CLI version is missing or older
/// than the minimum; none when it may run.
std::optional<std::string> validate_managed_claude_version(std::optional<SemVer> const& version);

/// Whether a stream event is a managed session's system/init attestation, and
/// whether it reports the dontAsk permission mode.
struct ManagedInitPolicy {
    enum class Kind { NotApplicable, Accepted, Rejected };
    Kind kind = Kind::NotApplicable;
    std::string rejection;  ///< for Rejected
};
ManagedInitPolicy managed_init_policy_result(RawStreamEvent const& event);

/// Everything after the fixed words of one session's command line.
struct CommandLineParts {
    /// The internal servers' document waits on the CLI's descriptor
    /// kMcpConfigChildFd (ordinary sessions only).
    bool mcp_config_on_descriptor = false;
    std::string settings;
    std::optional<std::string> effort;
    std::optional<std::string> model;
    std::string append_system_prompt;
    std::optional<std::string> resume_cli_session_id;
    std::optional<std::string> session_name;
};

/// The whole argument list (without the program): the fixed words, then the
/// parts in their fixed order. The internal servers' document is named by
/// its descriptor path only: it holds the session's capability, and a
/// command line is readable by every local user. Without an approval gate the ordinary list
/// leaves out --dangerously-skip-permissions, so the CLI refuses what needs
/// permission instead of running it unchecked. The resume id is passed as
/// one word "--resume=<id>" so that it can never be read as an option.
std::vector<std::string> claude_command_arguments(bool response_only, bool managed, bool approval_gate,
                                                  CommandLineParts const& parts);

}  // namespace ravel::agents::claude_code
