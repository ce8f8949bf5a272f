// NormalizedEvent: the agent-neutral event in which a session reports what
// happens (text, reasoning, tools, turn ends, errors, limits, sub-agents...),
// and its JSON form, the payload of the session's front-end events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/agent_types.h"

namespace ravel::agents {

/// The kinds' own fields. Optional fields are written as null when absent
/// unless marked "omitted when absent".
namespace event {

// Being the first alternative of EventPayload, this is what a default-constructed NormalizedEvent
// holds: forgetting to set the payload reports a "session_init" with no model.
struct SessionInit {
    std::optional<std::string> model;
    std::optional<std::string> thinking_effort;  // omitted when absent
};
// Separate from NormalizedEvent::session_id, which each event carries in addition.
struct CliSessionId {
    std::string cli_session_id;
};
struct TextDelta {
    std::string text;
};
// Its text is written under "full_text", not under the "text" of TextDelta, so a reader has to
// choose the key by "type". The thinking pair differs in the same way.
struct TextComplete {
    std::string full_text;
};
struct ThinkingDelta {
    std::string thinking;
};
struct ThinkingComplete {
    std::string full_thinking;
};
struct ToolUseStart {
    std::string tool_use_id;
    std::string tool_name;
    // Free-form JSON, with no schema imposed here.
    Json tool_input;
};
struct ToolResult {
    std::string tool_use_id;
    // Unset and empty are distinct: null against "".
    std::optional<std::string> content;
    bool is_error = false;
};
struct ToolProgress {
    std::string tool_use_id;
    std::string tool_name;
    double elapsed_seconds = 0;
    std::optional<std::string> content_delta;  // omitted when absent
};
// Each member is optional, so "not reported" is never confused with zero: a cost of 0 is written
// as a number, an unset cost as null.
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
struct ProcessError {
    std::string error;
};
struct QuotaExhausted {
    std::string reason;
    std::string source;
    std::optional<std::string> provider_code;
    std::optional<std::string> message;
    std::optional<double> resets_at;
    std::optional<std::string> rate_limit_type;
    // Never null in the JSON; it reads false unless the producer sets it.
    bool during_turn = false;
};
struct SessionNotice {
    std::string message;
};
struct ProcessExited {
    // Unset means that no code is available, and must not be replaced by 0, which is a code of its
    // own.
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> stderr_tail;
    std::uint64_t elapsed_ms = 0;
};
struct ProtectedPathDeny {
    // The key is written for an empty list as well.
    std::vector<PermissionDenial> denials;
};
struct CompactingStatus {
    // One kind serves both states, so a reader must check the flag and not just the arrival of the
    // event.
    bool is_compacting = false;
};
struct CompactComplete {
    std::string trigger;
    // The two counts are independent; either may be null while the other is set.
    std::optional<std::uint64_t> pre_tokens;
    std::optional<std::uint64_t> post_tokens;
};
struct RateLimitWarning {
    // The one member here that isn't optional. It starts at 0, so a producer that leaves it alone
    // reports 0 and not an unknown value.
    double utilization = 0;
    std::optional<double> resets_at;
    std::optional<std::string> rate_limit_type;
    std::optional<double> used_percent;
    std::optional<double> remaining_percent;
    std::optional<std::uint64_t> window_duration_mins;
    std::optional<std::string> window_label;
    std::optional<std::string> scope_id;
    // Text, not a number, so a reader has to parse it before calculating with it.
    std::optional<std::string> credits_balance;
    // Three states reach the JSON: true, false and null for unknown.
    std::optional<bool> credits_unlimited;
    std::optional<std::string> plan_type;
    std::optional<bool> warning;
    std::optional<std::string> rate_limit_status;
    std::optional<std::string> overage_status;
    std::optional<bool> is_using_overage;
};
struct UsageUpdate {
    // Not optional, in contrast to TurnComplete::usage, so the event can't be built without a
    // value.
    UsageInfo usage;
};
struct InterruptResult {
    // Defaults to false, so an event whose producer sets nothing reports a failure. ModelChanged
    // and EffortChanged share this default.
    bool success = false;
    std::optional<std::string> error;
};
struct ModelChanged {
    // Present on failure too, so a reader must check "success" before taking it as the model in
    // use.
    std::string model;
    bool success = false;
    std::optional<std::string> error;
};
struct EffortChanged {
    std::string effort;
    bool success = false;
    std::optional<std::string> error;
};
struct CodexServiceTierChanged {
    // Unset is written as null, so the key is there even when no tier is given.
    std::optional<std::string> service_tier;
};
struct ReviewModeEntered {
    std::string item_id;
    std::string review;
};
struct ReviewModeExited {
    std::string item_id;
    std::string final_review;
};
struct CodexPlanModeChanged {
    bool enabled = false;
};
struct HookPrompt {
    std::string item_id;
    std::vector<HookPromptFragment> fragments;
};
struct HookStatus {
    std::string run_id;
    std::string event_name;
    std::string kind;
    std::string status;
    std::optional<std::uint64_t> duration_ms;
};
struct AuthTokenRefreshRequested {
    std::optional<std::string> previous_account_id;
    std::string reason;
};
struct DynamicToolCallDenied {
    std::string tool;
    std::optional<std::string> tool_namespace;  // written as "namespace"
};
struct McpStartupStatus {
    std::string name;
    std::string status;
    std::optional<std::string> error;
};
struct CapabilitiesDiscovered {
    // These five are held as plain JSON, and their shape isn't checked here.
    Json models;
    Json commands;
    Json agents;
    Json account;
    Json output_styles;
    std::optional<Json> acp;  // omitted when absent
};
struct AgentPreparing {
    std::string tool_use_id;
};
struct SubAgentStarted {
    std::string tool_use_id;
    std::string description;
    std::string subagent_type;
    std::optional<std::string> model;  // omitted when absent
};
struct SubAgentProgress {
    std::string tool_use_id;
    // Unset means unknown and becomes null; 0 is a real count.
    std::optional<std::uint32_t> tool_count;
    std::optional<std::uint32_t> token_count;
    std::optional<std::string> current_activity;
};
struct SubAgentComplete {
    std::string tool_use_id;
    std::optional<std::uint32_t> tool_count;
    std::optional<std::uint32_t> token_count;
    // Unlike the counts above, an unset model or status leaves no key, so a reader should test for
    // the key and not for null.
    std::optional<std::string> model;   // omitted when absent
    std::optional<std::string> status;  // omitted when absent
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
    // Passed on as JSON; nothing here applies it to a task or checks its shape.
    Json patch;
};

}  // namespace event

/// The 38 kinds, in declaration order (the order of EventPayload).
enum class EventKind {
    // Values start at 0 and have to equal the positions in EventPayload: SessionInit is 0,
    // TurnComplete 9, TaskUpdated 37. A new kind must go to the same position here, in the variant
    // and in both string tables of the source file.
    SessionInit,
    CliSessionId,
    TextDelta,
    TextComplete,
    ThinkingDelta,
    ThinkingComplete,
    ToolUseStart,
    ToolResult,
    ToolProgress,
    TurnComplete,
    ProcessError,
    QuotaExhausted,
    SessionNotice,
    ProcessExited,
    ProtectedPathDeny,
    CompactingStatus,
    CompactComplete,
    RateLimitWarning,
    UsageUpdate,
    InterruptResult,
    ModelChanged,
    EffortChanged,
    CodexServiceTierChanged,
    ReviewModeEntered,
    ReviewModeExited,
    CodexPlanModeChanged,
    HookPrompt,
    HookStatus,
    AuthTokenRefreshRequested,
    DynamicToolCallDenied,
    McpStartupStatus,
    CapabilitiesDiscovered,
    AgentPreparing,
    SubAgentStarted,
    SubAgentProgress,
    SubAgentComplete,
    TaskNotification,
    TaskUpdated,
};

// Kept by hand. It sizes both string tables and is checked at compile time against the number of
// payload types, but not against the enumerators.
inline constexpr std::size_t kEventKindCount = 38;

using EventPayload =
    std::variant<event::SessionInit, event::CliSessionId, event::TextDelta, event::TextComplete, event::ThinkingDelta,
                 event::ThinkingComplete, event::ToolUseStart, event::ToolResult, event::ToolProgress,
                 event::TurnComplete, event::ProcessError, event::QuotaExhausted, event::SessionNotice,
                 event::ProcessExited, event::ProtectedPathDeny, event::CompactingStatus, event::CompactComplete,
                 event::RateLimitWarning, event::UsageUpdate, event::InterruptResult, event::ModelChanged,
                 event::EffortChanged, event::CodexServiceTierChanged, event::ReviewModeEntered,
                 event::ReviewModeExited, event::CodexPlanModeChanged, event::HookPrompt, event::HookStatus,
                 event::AuthTokenRefreshRequested, event::DynamicToolCallDenied, event::McpStartupStatus,
                 event::CapabilitiesDiscovered, event::AgentPreparing, event::SubAgentStarted,
                 event::SubAgentProgress, event::SubAgentComplete, event::TaskNotification, event::TaskUpdated>;

/// One event of one session: the producing agent kind, the application's
/// session id, and the kind's own fields.
struct NormalizedEvent {
    // A producer for another agent has to set this, or its events are attributed to the default.
    AgentId agent_id = AgentId::ClaudeCode;
    std::string session_id;
    // Assigning the payload also sets the kind, as no kind is stored separately that could
    // disagree with it.
    EventPayload payload;

    // A plain cast of the variant's index, correct only while both lists have the same order. A
    // payload holding TurnComplete has index 9 and so gives EventKind::TurnComplete.
    EventKind kind() const { return static_cast<EventKind>(payload.index()); }
};

/// The kind's "type" tag, e.g. "session_init".
std::string_view event_kind_tag(EventKind kind);
/// The kind's name in diagnostics, e.g. "SessionInit".
std::string_view event_kind_name(EventKind kind);

/// The JSON form: "type", "agent_id", "session_id", then the kind's fields.
Json to_json(NormalizedEvent const& event);

}  // namespace ravel::agents

namespace ravel::json {

// Lets generic code that writes values through json::Writer accept a whole event, with the same
// result as calling to_json() directly.
template <>
struct Writer<agents::NormalizedEvent> {
    static Json write(agents::NormalizedEvent const& v) { return agents::to_json(v); }
};

}  // namespace ravel::json
