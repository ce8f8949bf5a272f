/*
 * Turns a FrontendEvent into its JSON wire form and answers what a kind's tag, log label and
 * channel are. The link is positional: the variant's index becomes the FrontendKind, which picks a
 * row of one constant table, so variant, enum and table must keep the same order. to_json writes
 * the two common keys first, then std::visit picks the writer overload that appends the payload's
 * own keys.
 */
#include "agents/claude_code/frontend_event.h"

#include <array>

namespace ravel::agents::claude_code {

namespace {

// One table row. The label is not derivable from the tag by swapping underscores for hyphens:
// "subagent_started" goes with "sub-agent-started" and "rate_limit_warning" with
// "rate-limit-window", so both are spelled out.
struct KindNames {
    std::string_view tag;
    std::string_view label;
    SessionChannel channel;
};

constexpr auto kFeChat = SessionChannel::Chat;
constexpr auto kFeActivity = SessionChannel::Activity;

// Indexed by FrontendKind.
constexpr std::array<KindNames, 29> kKindNames{{
    {"session_init", "session-init", kFeChat},
    {"text_delta", "text-delta", kFeChat},
    {"text_complete", "text-complete", kFeChat},
    {"tool_use_start", "tool-use-start", kFeActivity},
    {"tool_result", "tool-result", kFeActivity},
    {"turn_complete", "turn-complete", kFeChat},
    {"cli_session_id", "cli-session-id", kFeChat},
    {"process_error", "process-error", kFeChat},
    {"quota_exhausted", "quota-exhausted", kFeChat},
    {"process_exited", "process-exited", kFeChat},
    {"protected_path_deny", "protected-path-deny", kFeChat},
    {"cli_denied_no_prompt", "cli-denied-no-prompt", kFeChat},
    {"compacting_status", "compacting-status", kFeChat},
    {"compact_complete", "compact-complete", kFeChat},
    {"tool_progress", "tool-progress", kFeActivity},
    {"rate_limit_warning", "rate-limit-window", kFeChat},
    {"usage_update", "usage-update", kFeChat},
    {"interrupt_result", "interrupt-result", kFeChat},
    {"model_changed", "model-changed", kFeChat},
    {"capabilities_discovered", "capabilities-discovered", kFeChat},
    {"agent_preparing", "agent-preparing", kFeActivity},
    {"subagent_started", "sub-agent-started", kFeActivity},
    {"subagent_progress", "sub-agent-progress", kFeActivity},
    {"subagent_complete", "sub-agent-complete", kFeActivity},
    {"task_notification", "task-notification", kFeActivity},
    {"task_updated", "task-updated", kFeActivity},
    {"workflow_progress", "workflow-progress", kFeActivity},
    {"thinking_delta", "thinking-delta", kFeChat},
    {"thinking_complete", "thinking-complete", kFeChat},
}};

// Stops the build when the variant and the table differ in length. Only the counts are compared:
// swapped rows, or a FrontendKind out of step with the variant, still compile, and raising the
// array size without adding a row leaves an empty last row.
static_assert(std::variant_size_v<FrontendPayload> == kKindNames.size());

// Appends key with the value (null when an optional is absent); keys are
// written once each, so no lookup is needed.
template <class T>
void fe_put(Json& out, char const* key, T const& value) {
    // The cast reaches the container beneath the object, whose emplace_back appends without
    // searching for the key. Call order is therefore key order on the wire, and a key put twice
    // would appear twice. out must already be an object.
    auto& entries = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    entries.emplace_back(key, json::write(value));
}

// Writes key only when the optional holds a value.
template <class T>
void fe_put_present(Json& out, char const* key, std::optional<T> const& value) {
    // Passes the inner value on, so an absent optional leaves no key at all, where fe_put would
    // write null. A SessionInit with both fields absent gives "model": null and no
    // "thinking_effort".
    if (value) fe_put(out, key, *value);
}

// Visitor with one overload for each payload type; a new alternative without one does not compile.
// It holds a reference, so the keys land in the caller's object even when the writer is a
// temporary. Choosing between fe_put and fe_put_present is part of the wire format, as is the
// order of the calls.
struct FrontendFieldWriter {
    Json& out;

    void operator()(fe::SessionInit const& e) {
        fe_put(out, "model", e.model);
        fe_put_present(out, "thinking_effort", e.thinking_effort);
    }
    void operator()(fe::TextDelta const& e) { fe_put(out, "text", e.text); }
    // The whole text travels under another key than a delta's "text"; the thinking pair below
    // differs in the same way.
    void operator()(fe::TextComplete const& e) { fe_put(out, "full_text", e.full_text); }
    void operator()(fe::ToolUseStart const& e) {
        fe_put(out, "tool_use_id", e.tool_use_id);
        fe_put(out, "tool_name", e.tool_name);
        fe_put(out, "tool_input", e.tool_input);
    }
    void operator()(fe::ToolResult const& e) {
        fe_put(out, "tool_use_id", e.tool_use_id);
        fe_put(out, "content", e.content);
        fe_put(out, "is_error", e.is_error);
    }
    // Writes eight keys in every case, as null where nothing is known, and up to ten when
    // terminal_reason and model_name are present.
    void operator()(fe::TurnComplete const& e) {
        fe_put(out, "duration_ms", e.duration_ms);
        fe_put(out, "usage", e.usage);
        fe_put(out, "cost_usd", e.cost_usd);
        fe_put(out, "duration_api_ms", e.duration_api_ms);
        fe_put(out, "num_turns", e.num_turns);
        fe_put(out, "stop_reason", e.stop_reason);
        fe_put_present(out, "terminal_reason", e.terminal_reason);
        fe_put_present(out, "model_name", e.model_name);
        fe_put(out, "context_window", e.context_window);
        fe_put(out, "max_output_tokens", e.max_output_tokens);
    }
    void operator()(fe::CliSessionId const& e) { fe_put(out, "cli_session_id", e.cli_session_id); }
    void operator()(fe::ProcessError const& e) {
        fe_put(out, "error", e.error);
        fe_put_present(out, "error_code", e.error_code);
        fe_put_present(out, "api_error_status", e.api_error_status);
    }
    void operator()(fe::QuotaExhausted const& e) {
        fe_put(out, "reason", e.reason);
        fe_put(out, "source", e.source);
        fe_put(out, "provider_code", e.provider_code);
        fe_put(out, "message", e.message);
        fe_put(out, "resets_at", e.resets_at);
        fe_put(out, "rate_limit_type", e.rate_limit_type);
        fe_put(out, "during_turn", e.during_turn);
    }
    // An absent exit_code goes out as null, which keeps it distinct from an exit code of 0.
    void operator()(fe::ProcessExited const& e) {
        fe_put(out, "exit_code", e.exit_code);
        fe_put(out, "stderr_tail", e.stderr_tail);
        fe_put(out, "elapsed_ms", e.elapsed_ms);
    }
    void operator()(fe::ProtectedPathDeny const& e) { fe_put(out, "denials", e.denials); }
    // Same shape as ProtectedPathDeny, so only the "type" tag tells the two apart on the wire.
    void operator()(fe::CliDeniedNoPrompt const& e) { fe_put(out, "denials", e.denials); }
    void operator()(fe::CompactingStatus const& e) {
        fe_put(out, "is_compacting", e.is_compacting);
        fe_put_present(out, "compact_result", e.compact_result);
    }
    void operator()(fe::CompactComplete const& e) {
        fe_put(out, "trigger", e.trigger);
        fe_put(out, "pre_tokens", e.pre_tokens);
        fe_put(out, "post_tokens", e.post_tokens);
    }
    void operator()(fe::ToolProgress const& e) {
        fe_put(out, "tool_use_id", e.tool_use_id);
        fe_put(out, "tool_name", e.tool_name);
        fe_put(out, "elapsed_seconds", e.elapsed_seconds);
    }
    // All fifteen keys are written each time. Only utilization is not optional, so it reads 0 when
    // never set, while the others read null; an optional flag thus has three states: true, false
    // and null.
    void operator()(fe::RateLimitWarning const& e) {
        fe_put(out, "utilization", e.utilization);
        fe_put(out, "resets_at", e.resets_at);
        fe_put(out, "rate_limit_type", e.rate_limit_type);
        fe_put(out, "scope_id", e.scope_id);
        fe_put(out, "used_percent", e.used_percent);
        fe_put(out, "remaining_percent", e.remaining_percent);
        fe_put(out, "window_duration_mins", e.window_duration_mins);
        fe_put(out, "window_label", e.window_label);
        fe_put(out, "credits_balance", e.credits_balance);
        fe_put(out, "credits_unlimited", e.credits_unlimited);
        fe_put(out, "plan_type", e.plan_type);
        fe_put(out, "warning", e.warning);
        fe_put(out, "rate_limit_status", e.rate_limit_status);
        fe_put(out, "overage_status", e.overage_status);
        fe_put(out, "is_using_overage", e.is_using_overage);
    }
    void operator()(fe::UsageUpdate const& e) { fe_put(out, "usage", e.usage); }
    void operator()(fe::InterruptResult const& e) {
        fe_put(out, "success", e.success);
        fe_put(out, "error", e.error);
    }
    void operator()(fe::ModelChanged const& e) {
        fe_put(out, "model", e.model);
        fe_put(out, "success", e.success);
        fe_put(out, "error", e.error);
    }
    // These members are Json values rather than optionals; one never assigned is a null Json.
    void operator()(fe::CapabilitiesDiscovered const& e) {
        fe_put(out, "models", e.models);
        fe_put(out, "commands", e.commands);
        fe_put(out, "agents", e.agents);
        fe_put(out, "account", e.account);
        fe_put(out, "output_styles", e.output_styles);
    }
    void operator()(fe::AgentPreparing const& e) { fe_put(out, "tool_use_id", e.tool_use_id); }
    void operator()(fe::SubagentStarted const& e) {
        fe_put(out, "tool_use_id", e.tool_use_id);
        fe_put(out, "description", e.description);
        fe_put(out, "subagent_type", e.subagent_type);
    }
    void operator()(fe::SubagentProgress const& e) {
        fe_put(out, "tool_use_id", e.tool_use_id);
        fe_put(out, "tool_count", e.tool_count);
        fe_put(out, "token_count", e.token_count);
        fe_put(out, "current_activity", e.current_activity);
    }
    void operator()(fe::SubagentComplete const& e) {
        fe_put(out, "tool_use_id", e.tool_use_id);
        fe_put(out, "tool_count", e.tool_count);
        fe_put(out, "token_count", e.token_count);
    }
    void operator()(fe::TaskNotification const& e) {
        fe_put(out, "tool_use_id", e.tool_use_id);
        fe_put(out, "task_id", e.task_id);
        fe_put(out, "status", e.status);
        fe_put_present(out, "summary", e.summary);
        fe_put_present(out, "output_file", e.output_file);
        fe_put_present(out, "usage", e.usage);
    }
    void operator()(fe::TaskUpdated const& e) {
        fe_put(out, "task_id", e.task_id);
        fe_put(out, "patch", e.patch);
    }
    // The two ids are always written, the rest only when present. For entries, an absent optional
    // drops the key, while an optional holding a Json null still counts as present and keeps it.
    void operator()(fe::WorkflowProgress const& e) {
        fe_put(out, "tool_use_id", e.tool_use_id);
        fe_put(out, "task_id", e.task_id);
        fe_put_present(out, "description", e.description);
        fe_put_present(out, "total_tokens", e.total_tokens);
        fe_put_present(out, "tool_uses", e.tool_uses);
        fe_put_present(out, "entries", e.entries);
    }
    void operator()(fe::ThinkingDelta const& e) { fe_put(out, "thinking", e.thinking); }
    void operator()(fe::ThinkingComplete const& e) { fe_put(out, "full_thinking", e.full_thinking); }
};

}  // namespace

// The index is not range-checked, so kind must be one of the declared enumerators. The view points
// into the constant table's string literals and stays valid for the whole run.
std::string_view frontend_kind_tag(FrontendKind kind) { return kKindNames[static_cast<std::size_t>(kind)].tag; }

std::string_view frontend_kind_label(FrontendKind kind) { return kKindNames[static_cast<std::size_t>(kind)].label; }

// For example, ToolProgress has index 14, whose row says Activity, while RateLimitWarning at 15
// says Chat.
SessionChannel frontend_kind_channel(FrontendKind kind) {
    return kKindNames[static_cast<std::size_t>(kind)].channel;
}

// A TextDelta "hi" in session "s1" has index 1, so the result is
// {"type":"text_delta","session_id":"s1","text":"hi"}. The payload must hold a value: a variant
// left valueless by an exception has no table row.
Json to_json(FrontendEvent const& event) {
    // Starts as an explicit object because a default Json is null, and fe_put needs an object to
    // append to.
    Json out = Json::object();
    fe_put(out, "type", std::string(frontend_kind_tag(event.kind())));
    fe_put(out, "session_id", event.session_id);
    std::visit(FrontendFieldWriter{out}, event.payload);
    return out;
}

}  // namespace ravel::agents::claude_code
