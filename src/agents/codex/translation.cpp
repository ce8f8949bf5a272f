#include "agents/codex/translation.h"

#include <spdlog/spdlog.h>

#include "agents/codex/json_members.h"
#include "core/text.h"

namespace ravel::agents::codex {

namespace {

// The usage field from the camelCase member when it exists at all, else the
// snake_case one; a count only.
std::optional<std::uint64_t> usage_count(Json const& usage, std::string_view camel, std::string_view snake) {
    if (member(usage, camel)) return count_member(usage, camel);
    return count_member(usage, snake);
}

// The last non-empty segment of an agent path split at "/" and ":".
std::string subagent_type_of(std::string const& path) {
    std::string last, current;
    for (char c : path) {
        if (c == '/' || c == ':') {
            if (!current.empty()) last = current;
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) last = current;
    return last.empty() ? std::string("agent") : last;
}

Json const& item_of(Json const& params) {
    Json const* item = member(params, "item");
    return item ? *item : params;
}

}  // namespace

Translator Translator::with_child_file_changes(bool allowed) const {
    Translator copy = *this;
    copy.child_file_change_allowed_ = allowed;
    return copy;
}

NormalizedEvent Translator::event(EventPayload payload) const {
    return NormalizedEvent{AgentId::Codex, session_id_, std::move(payload)};
}

bool Translator::is_root_thread_notification(Json const& params) const {
    auto thread = string_member(params, "threadId");
    if (!thread) return true;
    auto root = thread_state_->thread_id();
    return !root || *root == *thread;
}

bool Translator::is_owned_thread_notification(Json const& params) const {
    auto root = thread_state_->thread_id();
    if (!root) return true;
    auto thread = string_member(params, "threadId");
    if (thread && *thread == *root) return true;
    spdlog::debug("[codex {}] ignoring foreign thread notification: owner={} event={}", session_id_, *root,
                  optional_debug_form(thread));
    return false;
}

std::vector<NormalizedEvent> Translator::on_notification(std::string const& method, Json const& params) const {
    if (method == "thread/started") return on_thread_started(params);
    if (method == "thread/status/changed") return on_thread_status_changed(params);
    if (!is_root_thread_notification(params)) {
        bool const file_change = string_member(item_of(params), "type") == "fileChange";
        if (file_change && child_file_change_allowed_) {
            if (method == "item/started") return on_item_started(params);
            if (method == "item/completed") return on_item_completed(params);
        }
        return {};
    }
    if (method == "turn/started") return is_owned_thread_notification(params) ? on_turn_started(params) : std::vector<NormalizedEvent>{};
    if (method == "turn/completed")
        return is_owned_thread_notification(params) ? on_turn_completed(params) : std::vector<NormalizedEvent>{};
    if (method == "thread/settings/updated")
        return is_owned_thread_notification(params) ? on_thread_settings_updated(params) : std::vector<NormalizedEvent>{};
    if (method == "item/started") return on_item_started(params);
    if (method == "item/completed") return on_item_completed(params);
    if (method == "hook/started") return on_hook_lifecycle(params, "started");
    if (method == "hook/completed") return on_hook_lifecycle(params, "completed");
    if (method == "mcpServer/startupStatus/updated") return on_mcp_startup_status(params);
    if (method == "item/agentMessage/delta") return on_agent_message_delta(params);
    if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta" ||
        method == "item/reasoning/summaryPartAdded")
        return on_reasoning_delta(params);
    if (method == "item/commandExecution/outputDelta") return on_command_output_delta(params);
    return {};
}

std::vector<NormalizedEvent> Translator::on_thread_started(Json const& params) const {
    Json const* thread = member(params, "thread");
    auto id = string_member(thread ? *thread : params, "id");
    if (!id) return {};
    std::string const root = thread_state_->claim_thread_id(*id);
    if (root != *id) {
        spdlog::debug("[codex {}] ignoring child thread/started: owner={} child={}", session_id_, root, *id);
        return {};
    }
    std::vector<NormalizedEvent> out;
    out.push_back(event(event::CliSessionId{*id}));
    return out;
}

std::vector<NormalizedEvent> Translator::on_thread_status_changed(Json const& params) const {
    auto thread = string_member(params, "threadId");
    if (!thread) return {};
    if (auto root = thread_state_->thread_id(); root && *root == *thread) return {};
    auto child = thread_state_->child_agent(*thread);
    if (!child) return {};
    Json const* status = member(params, "status");
    auto type = status ? string_member(*status, "type") : std::nullopt;
    if (!type) return {};
    std::optional<std::string> terminal;
    if (*type == "idle") terminal = "done";
    else if (*type == "notLoaded") terminal = "interrupted";
    else if (*type == "systemError") terminal = "error";
    std::vector<NormalizedEvent> out;
    if (terminal) {
        if (thread_state_->mark_child_terminal(*thread, *terminal)) {
            event::SubAgentComplete complete;
            complete.tool_use_id = *thread;
            complete.status = *terminal;
            out.push_back(event(std::move(complete)));
        }
        return out;
    }
    if (*type != "active") return out;
    if (child->terminal_status) {
        thread_state_->register_child_agent(*thread, child->owner);
        out.push_back(child_started_event(*thread, child->owner));
    }
    event::SubAgentProgress progress;
    progress.tool_use_id = *thread;
    progress.current_activity = "Working";
    out.push_back(event(std::move(progress)));
    return out;
}

NormalizedEvent Translator::child_started_event(std::string const& thread_id, std::string const& agent_path) const {
    return event(event::SubAgentStarted{thread_id, agent_path, subagent_type_of(agent_path), std::nullopt});
}

std::vector<NormalizedEvent> Translator::on_turn_started(Json const& params) const {
    Json const* turn = member(params, "turn");
    thread_state_->set_current_turn(turn ? string_member(*turn, "id") : std::nullopt);
    return {};
}

std::vector<NormalizedEvent> Translator::on_turn_completed(Json const& params) const {
    Json const* turn_member = member(params, "turn");
    Json const& turn = turn_member ? *turn_member : params;
    thread_state_->complete_turn(string_member(turn, "id"));
    event::TurnComplete done;
    done.stop_reason = string_member(turn, "status");
    if (done.stop_reason == "failed") done.terminal_reason = "turn_failed";
    else if (done.stop_reason == "interrupted") done.terminal_reason = "aborted_streaming";
    if (Json const* usage = member(turn, "usage")) {
        UsageInfo info;
        info.input_tokens = usage_count(*usage, "inputTokens", "input_tokens");
        info.output_tokens = usage_count(*usage, "outputTokens", "output_tokens");
        info.cache_read_input_tokens = usage_count(*usage, "cachedInputTokens", "cache_read_input_tokens");
        info.reasoning_output_tokens = usage_count(*usage, "reasoningOutputTokens", "reasoning_output_tokens");
        done.usage = std::move(info);
    }
    done.duration_ms = count_member(turn, "durationMs");
    done.duration_api_ms = count_member(turn, "durationApiMs");
    done.cost_usd = number_member(turn, "costUsd");
    done.model_name = string_member(turn, "model");
    done.context_window = count_member(turn, "contextWindow");
    done.max_output_tokens = count_member(turn, "maxOutputTokens");
    std::vector<NormalizedEvent> out;
    out.push_back(event(std::move(done)));
    return out;
}

std::vector<NormalizedEvent> Translator::on_agent_message_delta(Json const& params) const {
    auto delta = string_member(params, "delta");
    if (!delta || delta->empty()) return {};
    if (auto item = string_member(params, "itemId")) thread_state_->append_item_text(*item, *delta);
    std::vector<NormalizedEvent> out;
    out.push_back(event(event::TextDelta{*delta}));
    return out;
}

std::vector<NormalizedEvent> Translator::on_reasoning_delta(Json const& params) const {
    Json const* text = nullptr;
    for (char const* key : {"delta", "text", "summaryPart"}) {
        if ((text = member(params, key))) break;
    }
    if (!text || !text->is_string() || text->get_ref<std::string const&>().empty()) return {};
    std::string const& thinking = text->get_ref<std::string const&>();
    if (auto item = string_member(params, "itemId")) thread_state_->append_item_text(*item, thinking);
    std::vector<NormalizedEvent> out;
    out.push_back(event(event::ThinkingDelta{thinking}));
    return out;
}

std::vector<NormalizedEvent> Translator::on_command_output_delta(Json const& params) const {
    event::ToolProgress progress;
    progress.tool_use_id = string_member(params, "itemId").value_or("");
    progress.tool_name = "Bash";
    progress.elapsed_seconds = number_member(params, "elapsedSeconds").value_or(0);
    Json const* output = member(params, "delta");
    if (!output) output = member(params, "chunk");
    if (output && output->is_string() && !output->get_ref<std::string const&>().empty()) {
        progress.content_delta = output->get<std::string>();
        thread_state_->append_item_text(progress.tool_use_id, *progress.content_delta);
    }
    std::vector<NormalizedEvent> out;
    out.push_back(event(std::move(progress)));
    return out;
}

std::vector<NormalizedEvent> Translator::on_hook_lifecycle(Json const& params, std::string const& kind) const {
    Json const* run_member = member(params, "run");
    Json const run = run_member ? *run_member : Json::object();
    event::HookStatus status;
    status.run_id = string_member(run, "id").value_or("");
    status.event_name = string_member(run, "eventName").value_or("");
    status.kind = kind;
    status.status = string_member(run, "status").value_or("");
    status.duration_ms = count_member(run, "durationMs");
    std::vector<NormalizedEvent> out;
    out.push_back(event(std::move(status)));
    return out;
}

std::vector<NormalizedEvent> Translator::on_mcp_startup_status(Json const& params) const {
    auto status = string_member(params, "status");
    if (!status || (*status != "failed" && *status != "cancelled")) return {};
    std::vector<NormalizedEvent> out;
    out.push_back(event(event::McpStartupStatus{string_member(params, "name").value_or("?"), *status,
                                                string_member(params, "error")}));
    return out;
}

std::vector<NormalizedEvent> Translator::on_thread_settings_updated(Json const& params) const {
    Json const* settings = member(params, "threadSettings");
    Json const* mode = settings ? member(*settings, "collaborationMode") : nullptr;
    auto text = mode ? string_member(*mode, "mode") : std::nullopt;
    if (!text) return {};
    std::vector<NormalizedEvent> out;
    out.push_back(NormalizedEvent{agent_id_, session_id_, event::CodexPlanModeChanged{*text == "plan"}});
    return out;
}

// Items are announced and completed by handlers that are not part of this
// translator yet; they leave the bookkeeping untouched.
std::vector<NormalizedEvent> Translator::on_item_started(Json const&) const { return {}; }
std::vector<NormalizedEvent> Translator::on_item_completed(Json const&) const { return {}; }

}  // namespace ravel::agents::codex
