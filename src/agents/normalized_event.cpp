/*
 * Turns an event of any kind into one flat JSON object. to_json() writes the common members, then
 * std::visit picks the fields() overload for the payload held, which adds its own members through
 * put() or put_present(). The "type" tag is looked up by the payload's position in the variant, so
 * EventPayload, EventKind and both string tables must keep the same order. JSON keys are spelled
 * out apart from the C++ members, so renaming a member does not change the output.
 */
#include "agents/normalized_event.h"

#include <array>

namespace ravel::agents {

namespace {

// Compares counts only. A payload added without raising kEventKindCount stops the build, but two
// entries swapped in one of the lists would still compile and give events the wrong tag.
static_assert(std::variant_size_v<EventPayload> == kEventKindCount);

// Indexed by EventKind, e.g. position 9 is TurnComplete and "turn_complete". A list that is too
// long fails to compile, but one that is too short leaves empty strings at the end.
constexpr std::array<std::string_view, kEventKindCount> kTags = {
    "session_init",
    "cli_session_id",
    "text_delta",
    "text_complete",
    "thinking_delta",
    "thinking_complete",
    "tool_use_start",
    "tool_result",
    "tool_progress",
    "turn_complete",
    "process_error",
    "quota_exhausted",
    "session_notice",
    "process_exited",
    "protected_path_deny",
    "compacting_status",
    "compact_complete",
    "rate_limit_warning",
    "usage_update",
    "interrupt_result",
    "model_changed",
    "effort_changed",
    "codex_service_tier_changed",
    "review_mode_entered",
    "review_mode_exited",
    "codex_plan_mode_changed",
    "hook_prompt",
    "hook_status",
    "auth_token_refresh_requested",
    "dynamic_tool_call_denied",
    "mcp_startup_status",
    "capabilities_discovered",
    "agent_preparing",
    "subagent_started",
    "subagent_progress",
    "subagent_complete",
    "task_notification",
    "task_updated",
};

// Parallel to kTags, entry by entry. Neither can be derived from the other by a plain case rule:
// "SubAgentStarted" goes with "subagent_started", not "sub_agent_started".
constexpr std::array<std::string_view, kEventKindCount> kNames = {
    "SessionInit",
    "CliSessionId",
    "TextDelta",
    "TextComplete",
    "ThinkingDelta",
    "ThinkingComplete",
    "ToolUseStart",
    "ToolResult",
    "ToolProgress",
    "TurnComplete",
    "ProcessError",
    "QuotaExhausted",
    "SessionNotice",
    "ProcessExited",
    "ProtectedPathDeny",
    "CompactingStatus",
    "CompactComplete",
    "RateLimitWarning",
    "UsageUpdate",
    "InterruptResult",
    "ModelChanged",
    "EffortChanged",
    "CodexServiceTierChanged",
    "ReviewModeEntered",
    "ReviewModeExited",
    "CodexPlanModeChanged",
    "HookPrompt",
    "HookStatus",
    "AuthTokenRefreshRequested",
    "DynamicToolCallDenied",
    "McpStartupStatus",
    "CapabilitiesDiscovered",
    "AgentPreparing",
    "SubAgentStarted",
    "SubAgentProgress",
    "SubAgentComplete",
    "TaskNotification",
    "TaskUpdated",
};

// Always written; an absent optional as null.
template <class T>
void put(Json& out, char const* key, T const& value) {
    // T is deduced as the member's full type, so an optional reaches the Writer for optionals and
    // its key is written even when it is empty.
    out[key] = json::Writer<T>::write(value);
}

// Written only when present.
template <class T>
void put_present(Json& out, char const* key, std::optional<T> const& value) {
    // T is the type inside the optional here. Only presence counts: a set but empty string is
    // still written.
    if (value) out[key] = json::Writer<T>::write(*value);
}

using namespace event;

// The two optionals behave differently: without a model the object has "model" as null, without a
// thinking effort it has no such key. A reader has to handle both forms.
void fields(Json& o, SessionInit const& e) {
    put(o, "model", e.model);
    put_present(o, "thinking_effort", e.thinking_effort);
}
// This key sits beside the common "session_id" in the same object, so the two ids must keep
// separate names.
void fields(Json& o, CliSessionId const& e) { put(o, "cli_session_id", e.cli_session_id); }
void fields(Json& o, TextDelta const& e) { put(o, "text", e.text); }
void fields(Json& o, TextComplete const& e) { put(o, "full_text", e.full_text); }
void fields(Json& o, ThinkingDelta const& e) { put(o, "thinking", e.thinking); }
void fields(Json& o, ThinkingComplete const& e) { put(o, "full_thinking", e.full_thinking); }
void fields(Json& o, ToolUseStart const& e) {
    put(o, "tool_use_id", e.tool_use_id);
    put(o, "tool_name", e.tool_name);
    put(o, "tool_input", e.tool_input);
}
// Absent content is written as null, which a reader can tell from an empty string.
void fields(Json& o, ToolResult const& e) {
    put(o, "tool_use_id", e.tool_use_id);
    put(o, "content", e.content);
    put(o, "is_error", e.is_error);
}
void fields(Json& o, ToolProgress const& e) {
    put(o, "tool_use_id", e.tool_use_id);
    put(o, "tool_name", e.tool_name);
    put(o, "elapsed_seconds", e.elapsed_seconds);
    put_present(o, "content_delta", e.content_delta);
}
// With nothing known, the object still has eight keys set to null; only "terminal_reason" and
// "model_name" disappear.
void fields(Json& o, TurnComplete const& e) {
    put(o, "duration_ms", e.duration_ms);
    put(o, "usage", e.usage);
    put(o, "cost_usd", e.cost_usd);
    put(o, "duration_api_ms", e.duration_api_ms);
    put(o, "num_turns", e.num_turns);
    put(o, "stop_reason", e.stop_reason);
    put_present(o, "terminal_reason", e.terminal_reason);
    put_present(o, "model_name", e.model_name);
    put(o, "context_window", e.context_window);
    put(o, "max_output_tokens", e.max_output_tokens);
}
void fields(Json& o, ProcessError const& e) { put(o, "error", e.error); }
void fields(Json& o, QuotaExhausted const& e) {
    put(o, "reason", e.reason);
    put(o, "source", e.source);
    put(o, "provider_code", e.provider_code);
    put(o, "message", e.message);
    put(o, "resets_at", e.resets_at);
    put(o, "rate_limit_type", e.rate_limit_type);
    put(o, "during_turn", e.during_turn);
}
void fields(Json& o, SessionNotice const& e) { put(o, "message", e.message); }
// A process without an exit code gives null, which differs from the code 0.
void fields(Json& o, ProcessExited const& e) {
    put(o, "exit_code", e.exit_code);
    put(o, "stderr_tail", e.stderr_tail);
    put(o, "elapsed_ms", e.elapsed_ms);
}
void fields(Json& o, ProtectedPathDeny const& e) { put(o, "denials", e.denials); }
void fields(Json& o, CompactingStatus const& e) { put(o, "is_compacting", e.is_compacting); }
void fields(Json& o, CompactComplete const& e) {
    put(o, "trigger", e.trigger);
    put(o, "pre_tokens", e.pre_tokens);
    put(o, "post_tokens", e.post_tokens);
}
// All fifteen keys are written each time. Only "utilization" is sure to hold a value; the other
// fourteen may be null.
void fields(Json& o, RateLimitWarning const& e) {
    put(o, "utilization", e.utilization);
    put(o, "resets_at", e.resets_at);
    put(o, "rate_limit_type", e.rate_limit_type);
    put(o, "used_percent", e.used_percent);
    put(o, "remaining_percent", e.remaining_percent);
    put(o, "window_duration_mins", e.window_duration_mins);
    put(o, "window_label", e.window_label);
    put(o, "scope_id", e.scope_id);
    put(o, "credits_balance", e.credits_balance);
    put(o, "credits_unlimited", e.credits_unlimited);
    put(o, "plan_type", e.plan_type);
    put(o, "warning", e.warning);
    put(o, "rate_limit_status", e.rate_limit_status);
    put(o, "overage_status", e.overage_status);
    put(o, "is_using_overage", e.is_using_overage);
}
void fields(Json& o, UsageUpdate const& e) { put(o, "usage", e.usage); }
// "error" is written whatever "success" says, as null when unset. Nothing here ties the two
// together, so the producer has to keep them consistent. The model and effort results work the
// same way.
void fields(Json& o, InterruptResult const& e) {
    put(o, "success", e.success);
    put(o, "error", e.error);
}
void fields(Json& o, ModelChanged const& e) {
    put(o, "model", e.model);
    put(o, "success", e.success);
    put(o, "error", e.error);
}
void fields(Json& o, EffortChanged const& e) {
    put(o, "effort", e.effort);
    put(o, "success", e.success);
    put(o, "error", e.error);
}
void fields(Json& o, CodexServiceTierChanged const& e) { put(o, "service_tier", e.service_tier); }
void fields(Json& o, ReviewModeEntered const& e) {
    put(o, "item_id", e.item_id);
    put(o, "review", e.review);
}
void fields(Json& o, ReviewModeExited const& e) {
    put(o, "item_id", e.item_id);
    put(o, "final_review", e.final_review);
}
void fields(Json& o, CodexPlanModeChanged const& e) { put(o, "enabled", e.enabled); }
void fields(Json& o, HookPrompt const& e) {
    put(o, "item_id", e.item_id);
    put(o, "fragments", e.fragments);
}
void fields(Json& o, HookStatus const& e) {
    put(o, "run_id", e.run_id);
    put(o, "event_name", e.event_name);
    put(o, "kind", e.kind);
    put(o, "status", e.status);
    put(o, "duration_ms", e.duration_ms);
}
void fields(Json& o, AuthTokenRefreshRequested const& e) {
    put(o, "previous_account_id", e.previous_account_id);
    put(o, "reason", e.reason);
}
void fields(Json& o, DynamicToolCallDenied const& e) {
    put(o, "tool", e.tool);
    // The key differs from the member name because "namespace" is a C++ keyword.
    put(o, "namespace", e.tool_namespace);
}
void fields(Json& o, McpStartupStatus const& e) {
    put(o, "name", e.name);
    put(o, "status", e.status);
    put(o, "error", e.error);
}
void fields(Json& o, CapabilitiesDiscovered const& e) {
    put(o, "models", e.models);
    put(o, "commands", e.commands);
    put(o, "agents", e.agents);
    put(o, "account", e.account);
    put(o, "output_styles", e.output_styles);
    // The key appears whenever the optional is set, whatever JSON it holds. The five members above
    // are plain JSON values and are written unconditionally.
    put_present(o, "acp", e.acp);
}
void fields(Json& o, AgentPreparing const& e) { put(o, "tool_use_id", e.tool_use_id); }
void fields(Json& o, SubAgentStarted const& e) {
    put(o, "tool_use_id", e.tool_use_id);
    put(o, "description", e.description);
    put(o, "subagent_type", e.subagent_type);
    put_present(o, "model", e.model);
}
// Counts that aren't known are null, so a reader can tell them from a real 0.
void fields(Json& o, SubAgentProgress const& e) {
    put(o, "tool_use_id", e.tool_use_id);
    put(o, "tool_count", e.tool_count);
    put(o, "token_count", e.token_count);
    put(o, "current_activity", e.current_activity);
}
// Mixes both rules: unknown counts stay as null keys, while an unknown model or status leaves no
// key.
void fields(Json& o, SubAgentComplete const& e) {
    put(o, "tool_use_id", e.tool_use_id);
    put(o, "tool_count", e.tool_count);
    put(o, "token_count", e.token_count);
    put_present(o, "model", e.model);
    put_present(o, "status", e.status);
}
void fields(Json& o, TaskNotification const& e) {
    put(o, "tool_use_id", e.tool_use_id);
    put(o, "task_id", e.task_id);
    put(o, "status", e.status);
    put_present(o, "summary", e.summary);
    put_present(o, "output_file", e.output_file);
    // Left out when absent, unlike "usage" in TurnComplete, which is then null.
    put_present(o, "usage", e.usage);
}
void fields(Json& o, TaskUpdated const& e) {
    put(o, "task_id", e.task_id);
    put(o, "patch", e.patch);
}

}  // namespace

// The index is not checked, so the kind has to be one of the declared enumerators.
std::string_view event_kind_tag(EventKind kind) { return kTags[static_cast<std::size_t>(kind)]; }
std::string_view event_kind_name(EventKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

Json to_json(NormalizedEvent const& event) {
    Json out = Json::object();
    out["type"] = std::string(event_kind_tag(event.kind()));
    out["agent_id"] = std::string(agent_id_text(event.agent_id));
    out["session_id"] = event.session_id;
    // The lambda is instantiated for each payload type, so a new one without a fields() overload
    // fails to compile. Since this runs after the common members are set, a field with the key
    // "type", "agent_id" or "session_id" would overwrite one of them; no overload uses these.
    std::visit([&out](auto const& e) { fields(out, e); }, event.payload);
    return out;
}

}  // namespace ravel::agents
