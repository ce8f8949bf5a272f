// The value types that describe agent kinds to the rest of the program:
// kinds, permission modes, Codex policies, capability sets, usage records,
// denials and MCP scopes, with their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/read.h"

namespace ravel::agents {

/// The agent kind.
enum class AgentId { ClaudeCode, Codex, OpenCode, Grok };

/// The permission mode of a session.
enum class SessionMode { Normal, AutoAccept, Plan, Auto, DontAsk, BypassPermissions };

/// The Codex sandbox level.
enum class CodexSandbox { ReadOnly, WorkspaceWrite, DangerFullAccess };

/// The Codex approval policy.
enum class CodexApproval { Never, OnRequest, Untrusted };

/// Every agent kind, in declaration order.
inline constexpr AgentId kAllAgentIds[] = {AgentId::ClaudeCode, AgentId::Codex, AgentId::OpenCode, AgentId::Grok};

/// "claude_code", "codex", "opencode", "grok".
std::string_view agent_id_text(AgentId id);
/// The enumerator's name, as diagnostics print it: "ClaudeCode", "Codex", ...
std::string_view agent_id_debug_name(AgentId id);
/// "normal", "auto-accept", "plan", "auto", "dont-ask", "bypass-permissions".
std::string_view session_mode_text(SessionMode mode);
std::string_view session_mode_debug_name(SessionMode mode);
/// "read-only", "workspace-write", "danger-full-access".
std::string_view codex_sandbox_text(CodexSandbox sandbox);
/// "never", "on-request", "untrusted".
std::string_view codex_approval_text(CodexApproval approval);

/// The Codex policy of one session.
struct CodexSessionPolicy {
    CodexSandbox sandbox = CodexSandbox::ReadOnly;
    CodexApproval approval = CodexApproval::Never;
    bool network_access = false;

    bool operator==(CodexSessionPolicy const&) const = default;
};

/// The sandbox policy a Codex session sends with each turn it starts:
/// {"type": "readOnly" | "workspaceWrite" | "dangerFullAccess", "networkAccess"}
/// (no "networkAccess" for full access).
Json as_turn_sandbox_policy(CodexSessionPolicy const& policy);

/// What one agent kind offers (written to the front end, never read).
struct AgentCapabilitySet {
    AgentId agent_id = AgentId::ClaudeCode;
    std::string display_name;
    bool supports_interrupt = false;
    bool supports_set_model = false;
    bool supports_initialize = false;
    bool supports_set_permission_mode = false;
    bool supports_resume_session = false;
    bool supports_developer_instructions = false;
    bool supports_thinking_blocks = false;
    bool supports_subagents = false;
    bool supports_tasks_protocol = false;
    bool supports_external_approval_hook = false;
    bool supports_protected_path_denials = false;
    bool supports_raw_stream_log = false;
    bool supports_project_doc_injection = false;
    bool supports_sandbox_modes = false;
    bool supports_approval_policy = false;
    bool supports_session_mode = false;
    bool supports_mcp_management = false;
    bool supports_in_app_login = false;
    bool supports_audit_patch_role = false;
    bool supports_cost_reporting = false;
    bool supports_usage_reporting = false;
    bool supports_image_input = false;
    bool supports_reject_with_feedback = false;
    bool supports_cli_overlay = false;

    bool operator==(AgentCapabilitySet const&) const = default;
};

/// Counts of server-side tool use.
struct ServerToolUse {
    std::optional<std::uint32_t> web_search_requests;
    std::optional<std::uint32_t> web_fetch_requests;
};

/// One iteration of a turn's usage (cache-read before cache-creation; the
/// type is written under "type").
struct UsageIteration {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> cache_read_input_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;
    std::optional<std::string> iteration_type;
};

/// Token usage of a turn or of a usage update.
struct UsageInfo {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;
    std::optional<std::uint64_t> cache_read_input_tokens;
    std::optional<std::string> service_tier;
    std::optional<ServerToolUse> server_tool_use;
    std::optional<std::vector<UsageIteration>> iterations;            // omitted when absent
    std::optional<std::uint64_t> reasoning_output_tokens;             // omitted when absent
    std::optional<std::uint64_t> model_context_window;                // omitted when absent
    std::optional<std::uint64_t> cumulative_input_tokens;             // omitted when absent
    std::optional<std::uint64_t> cumulative_output_tokens;            // omitted when absent
    std::optional<std::uint64_t> cumulative_reasoning_output_tokens;  // omitted when absent
};

/// One piece of text a hook added to the prompt.
struct HookPromptFragment {
    std::string hook_run_id;
    std::string text;
};

/// One tool call that was refused.
struct PermissionDenial {
    std::string tool_name;
    std::string tool_use_id;
    Json tool_input;
};

/// Which MCP servers a session may use: every server, or only the listed keys.
struct McpScope {
    std::optional<std::vector<std::string>> allowed_keys;  ///< none: unrestricted

    static McpScope unrestricted() { return {}; }
    static McpScope restricted(std::vector<std::string> keys) { return McpScope{std::move(keys)}; }
    bool is_unrestricted() const { return !allowed_keys.has_value(); }
};

/// One MCP server a candidate list offers: its name and its key.
struct McpCandidate {
    std::string name;
    std::string key;
};

/// The names of the candidates whose key the scope does not allow, sorted by
/// bytes, without duplicates; empty for an unrestricted scope.
std::vector<std::string> denied_names(McpScope const& scope, std::vector<McpCandidate> const& candidates);

}  // namespace ravel::agents

namespace ravel::json {

// Enumerations are read from their JSON text (or a one-key object whose value
// is null) and written as it.
template <>
struct Reader<agents::AgentId> {
    static ReadResult<agents::AgentId> read(Json const& v);
};
template <>
struct Writer<agents::AgentId> {
    static Json write(agents::AgentId v);
};
template <>
struct Reader<agents::SessionMode> {
    static ReadResult<agents::SessionMode> read(Json const& v);
};
template <>
struct Writer<agents::SessionMode> {
    static Json write(agents::SessionMode v);
};
template <>
struct Reader<agents::CodexSandbox> {
    static ReadResult<agents::CodexSandbox> read(Json const& v);
};
template <>
struct Writer<agents::CodexSandbox> {
    static Json write(agents::CodexSandbox v);
};
template <>
struct Reader<agents::CodexApproval> {
    static ReadResult<agents::CodexApproval> read(Json const& v);
};
template <>
struct Writer<agents::CodexApproval> {
    static Json write(agents::CodexApproval v);
};

/// An object ("sandbox", "approval", optional "network_access") or an array
/// of two or three values.
template <>
struct Reader<agents::CodexSessionPolicy> {
    static ReadResult<agents::CodexSessionPolicy> read(Json const& v);
};
template <>
struct Writer<agents::CodexSessionPolicy> {
    static Json write(agents::CodexSessionPolicy const& v);
};

template <>
struct Writer<agents::AgentCapabilitySet> {
    static Json write(agents::AgentCapabilitySet const& v);
};
template <>
struct Writer<agents::ServerToolUse> {
    static Json write(agents::ServerToolUse const& v);
};
template <>
struct Writer<agents::UsageIteration> {
    static Json write(agents::UsageIteration const& v);
};
template <>
struct Writer<agents::UsageInfo> {
    static Json write(agents::UsageInfo const& v);
};
template <>
struct Writer<agents::HookPromptFragment> {
    static Json write(agents::HookPromptFragment const& v);
};
template <>
struct Writer<agents::PermissionDenial> {
    static Json write(agents::PermissionDenial const& v);
};

}  // namespace ravel::json

namespace ravel::agents {

/// Reads a value from JSON text. A key repeated inside one object reaches the
/// reader as repeated (so a policy field given twice is refused, and a map
/// key given twice keeps the later value).
template <class T>
json::ReadResult<T> read_json_text(std::string_view text);

/// Parses text keeping repeated object keys, for read_json_text.
std::expected<Json, std::string> parse_json_keeping_repeats(std::string_view text);

template <class T>
json::ReadResult<T> read_json_text(std::string_view text) {
    auto value = parse_json_keeping_repeats(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return json::Reader<T>::read(*value);
}

}  // namespace ravel::agents
