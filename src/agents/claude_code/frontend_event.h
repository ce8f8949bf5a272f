// FrontendEvent: the wire record of a Claude Code session's two event names,
// "claude-chat-{sessionId}" and "claude-activity-{sessionId}". Beside the
// agent-neutral NormalizedEvent, it is what a Claude Code session shows the
// front end; it is only written, never read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/agent_types.h"
#include "agents/session_channels.h"

namespace ravel::agents::claude_code {

/// The kinds' own fields, in wire order after "type" and "session_id".
/// Optional fields are written as null when absent, unless marked "omitted".
namespace fe {
struct SessionInit {
    std::optional<std::string> model;
    std::optional<std::string> thinking_effort;  // omitted when absent
};
struct TextDelta {
    std::string text;
};
struct TextComplete {
    std::string full_text;
};
struct ToolUseStart {
    std::string tool_use_id;
    std::string tool_name;
    Json tool_input;
};
struct ToolResult {
    std::string tool_use_id;
    std::optional<std::string> content;
    bool is_error = false;
};
struct TurnComplete {
    std::optional<std::uint64_t> duration_ms;
    std::optional<UsageInfo> usage;
    std::optional<double> cost_usd;
    std::optional<std::uint64_t> duration_api_ms;
    std::optional<std::uint32_t> num_turns;
    std::optional<std::string> stop_reason;
    std::optional<std::string> terminal_reason;  // omitted when absent
    std::optional<std::string> model_name;       // omitted when absent
    std::optional<std::uint64_t> context_window;
    std::optional<std::uint64_t> max_output_tokens;
};
struct CliSessionId {
    std::string cli_session_id;
};
struct ProcessError {
    std::string error;
    std::optional<std::string> error_code;          // omitted when absent
    std::optional<std::uint16_t> api_error_status;  // omitted when absent
};
struct QuotaExhausted {
    std::string reason;
    std::string source;
    std::optional<std::string> provider_code;
    std::optional<std::string> message;
    std::optional<double> resets_at;
    std::optional<std::string> rate_limit_type;
    bool during_turn = false;
};
struct ProcessExited {
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> stderr_tail;
    std::uint64_t elapsed_ms = 0;
};
struct ProtectedPathDeny {
    std::vector<PermissionDenial> denials;
};
struct CliDeniedNoPrompt {
    std::vector<PermissionDenial> denials;
};
struct CompactingStatus {
    bool is_compacting = false;
    std::optional<std::string> compact_result;  // omitted when absent
};
struct CompactComplete {
    std::string trigger;
    std::optional<std::uint64_t> pre_tokens;
    std::optional<std::uint64_t> post_tokens;
};
struct ToolProgress {
    std::string tool_use_id;
    std::string tool_name;
    double elapsed_seconds = 0;
};
struct RateLimitWarning {
    double utilization = 0;
    std::optional<double> resets_at;
    std::optional<std::string> rate_limit_type;
    std::optional<std::string> scope_id;
    std::optional<double> used_percent;
    std::optional<double> remaining_percent;
    std::optional<std::uint64_t> window_duration_mins;
    std::optional<std::string> window_label;
    std::optional<std::string> credits_balance;
    std::optional<bool> credits_unlimited;
    std::optional<std::string> plan_type;
    std::optional<bool> warning;
    std::optional<std::string> rate_limit_status;
    std::optional<std::string> overage_status;
    std::optional<bool> is_using_overage;
};
struct UsageUpdate {
    UsageInfo usage;
};
struct InterruptResult {
    bool success = false;
    std::optional<std::string> error;
};
struct ModelChanged {
    std::string model;
    bool success = false;
    std::optional<std::string> error;
};
struct CapabilitiesDiscovered {
    Json models;
    Json commands;
    Json agents;
    Json account;
    Json output_styles;
};
struct AgentPreparing {
    std::string tool_use_id;
};
struct SubagentStarted {
    std::string tool_use_id;
    std::string description;
    std::string subagent_type;
};
struct SubagentProgress {
    std::string tool_use_id;
    std::optional<std::uint32_t> tool_count;
    std::optional<std::uint32_t> token_count;
    std::optional<std::string> current_activity;
};
struct SubagentComplete {
    std::string tool_use_id;
    std::optional<std::uint32_t> tool_count;
    std::optional<std::uint32_t> token_count;
};
struct TaskNotification {
    std::string tool_use_id;
    std::string task_id;
    std::string status;
    std::optional<std::string> summary;      // omitted when absent
    std::optional<std::string> output_file;  // omitted when absent
    std::optional<UsageInfo> usage;          // omitted when absent
};
struct TaskUpdated {
    std::string task_id;
    Json patch;
};
struct WorkflowProgress {
    std::string tool_use_id;
    std::string task_id;
    std::optional<std::string> description;   // omitted when absent
    std::optional<std::uint64_t> total_tokens;  // omitted when absent
    std::optional<std::uint64_t> tool_uses;     // omitted when absent
    std::optional<Json> entries;                // omitted when absent
};
struct ThinkingDelta {
    std::string thinking;
};
struct ThinkingComplete {
    std::string full_thinking;
};
}  // namespace fe

/// The 29 kinds, in declaration order (the order of FrontendPayload).
enum class FrontendKind {
    SessionInit,
    TextDelta,
    TextComplete,
    ToolUseStart,
    ToolResult,
    TurnComplete,
    CliSessionId,
    ProcessError,
    QuotaExhausted,
    ProcessExited,
    ProtectedPathDeny,
    CliDeniedNoPrompt,
    CompactingStatus,
    CompactComplete,
    ToolProgress,
    RateLimitWarning,
    UsageUpdate,
    InterruptResult,
    ModelChanged,
    CapabilitiesDiscovered,
    AgentPreparing,
    SubagentStarted,
    SubagentProgress,
    SubagentComplete,
    TaskNotification,
    TaskUpdated,
    WorkflowProgress,
    ThinkingDelta,
    ThinkingComplete,
};

using FrontendPayload =
    std::variant<fe::SessionInit, fe::TextDelta, fe::TextComplete, fe::ToolUseStart, fe::ToolResult,
                 fe::TurnComplete, fe::CliSessionId, fe::ProcessError, fe::QuotaExhausted, fe::ProcessExited,
                 fe::ProtectedPathDeny, fe::CliDeniedNoPrompt, fe::CompactingStatus, fe::CompactComplete,
                 fe::ToolProgress, fe::RateLimitWarning, fe::UsageUpdate, fe::InterruptResult, fe::ModelChanged,
                 fe::CapabilitiesDiscovered, fe::AgentPreparing, fe::SubagentStarted, fe::SubagentProgress,
                 fe::SubagentComplete, fe::TaskNotification, fe::TaskUpdated, fe::WorkflowProgress,
                 fe::ThinkingDelta, fe::ThinkingComplete>;

/// One event of a Claude Code session: the application's session id (never
/// the CLI's) and the kind's fields.
struct FrontendEvent {
    std::string session_id;
    FrontendPayload payload;

    FrontendKind kind() const { return static_cast<FrontendKind>(payload.index()); }
};

/// The kind's "type" tag, e.g. "session_init".
std::string_view frontend_kind_tag(FrontendKind kind);
/// The label under which a failed emission of the kind is logged, e.g. "session-init".
std::string_view frontend_kind_label(FrontendKind kind);
/// Activity for tool and sub-agent kinds, chat for every other.
SessionChannel frontend_kind_channel(FrontendKind kind);

/// The wire form: "type", "session_id", then the kind's keys.
Json to_json(FrontendEvent const& event);

}  // namespace ravel::agents::claude_code

namespace ravel::json {

template <>
struct Writer<agents::claude_code::FrontendEvent> {
    static Json write(agents::claude_code::FrontendEvent const& v) { return agents::claude_code::to_json(v); }
};

}  // namespace ravel::json
