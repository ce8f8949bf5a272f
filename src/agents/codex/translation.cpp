#include "agents/codex/translation.h"

#include <spdlog/spdlog.h>

#include "agents/codex/json_members.h"
#include "core/text.h"

namespace ravel::agents::codex {

namespace {

// The usage field from the camelCase member when it exists at all, else the
// snake_case one; a count only.
std::optional<std::uint64_t> turn_usage_count(Json const& usage, std::string_view camel, std::string_view snake) {
    if (member(usage, camel)) return count_member(usage, camel);
    return count_member(usage, snake);
}

Json const& translation_item_of(Json const& params) {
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

std::vector<NormalizedEvent> Translator::one(EventPayload payload) const {
    std::vector<NormalizedEvent> out;
    out.push_back(event(std::move(payload)));
    return out;
}

bool Translator::is_root_thread(std::optional<std::string> const& thread_id) const {
    if (!thread_id) return true;
    auto root = thread_state_->thread_id();
    return !root || *root == *thread_id;
}

bool Translator::is_root_thread_notification(Json const& params) const {
    return is_root_thread(string_member(params, "threadId"));
}

std::vector<NormalizedEvent> Translator::on_notification(std::string const& method, Json const& params) const {
    if (method == "thread/started") return on_thread_started(params);
    if (method == "thread/status/changed") return on_thread_status_changed(params);
    if (!is_root_thread_notification(params)) {
        // A Team member's child agents may write files; those changes are
        // shown like the member's own. Everything else of a child is silent.
        bool const file_change = string_member(translation_item_of(params), "type") == "fileChange";
        if (file_change && child_file_change_allowed_) {
            if (method == "item/started") return on_item_started(params);
            if (method == "item/completed") return on_item_completed(params);
        }
        return {};
    }
    if (method == "item/agentMessage/delta") return on_agent_message_delta(params);
    if (method == "item/commandExecution/outputDelta") return on_command_output_delta(params);
    if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta" ||
        method == "item/reasoning/summaryPartAdded")
        return on_reasoning_delta(params);
    if (method == "item/started") return on_item_started(params);
    if (method == "item/completed") return on_item_completed(params);
    if (method == "thread/tokenUsage/updated")
        return is_owned_thread_notification(params) ? on_token_usage_updated(params) : std::vector<NormalizedEvent>{};
    if (method == "turn/started")
        return is_owned_thread_notification(params) ? on_turn_started(params) : std::vector<NormalizedEvent>{};
    if (method == "turn/completed")
        return is_owned_thread_notification(params) ? on_turn_completed(params) : std::vector<NormalizedEvent>{};
    if (method == "thread/settings/updated")
        return is_owned_thread_notification(params) ? on_thread_settings_updated(params) : std::vector<NormalizedEvent>{};
    if (method == "error") return map_error(params);
    if (method == "account/rateLimits/updated") return on_rate_limits_updated(params);
    if (method == "hook/started") return on_hook_lifecycle(params, "started");
    if (method == "hook/completed") return on_hook_lifecycle(params, "completed");
    if (method == "mcpServer/startupStatus/updated") return on_mcp_startup_status(params);
    return {};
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
        info.input_tokens = turn_usage_count(*usage, "inputTokens", "input_tokens");
        info.output_tokens = turn_usage_count(*usage, "outputTokens", "output_tokens");
        info.cache_read_input_tokens = turn_usage_count(*usage, "cachedInputTokens", "cache_read_input_tokens");
        info.reasoning_output_tokens = turn_usage_count(*usage, "reasoningOutputTokens", "reasoning_output_tokens");
        done.usage = std::move(info);
    }
    done.duration_ms = count_member(turn, "durationMs");
    done.duration_api_ms = count_member(turn, "durationApiMs");
    done.cost_usd = number_member(turn, "costUsd");
    done.model_name = string_member(turn, "model");
    done.context_window = count_member(turn, "contextWindow");
    done.max_output_tokens = count_member(turn, "maxOutputTokens");
    return one(std::move(done));
}

bool Translator::buffer_delta(std::optional<std::string> const& item_id, std::string const& text) const {
    if (text.empty()) return false;
    if (item_id) thread_state_->append_item_text(*item_id, text);
    return true;
}

std::vector<NormalizedEvent> Translator::on_agent_message_delta(Json const& params) const {
    Json const* delta = member(params, "delta");
    if (!delta || !delta->is_string()) return {};
    return agent_message_delta(string_member(params, "itemId"), delta->get<std::string>());
}

std::vector<NormalizedEvent> Translator::agent_message_delta(std::optional<std::string> const& item_id,
                                                             std::string delta) const {
    if (!buffer_delta(item_id, delta)) return {};
    return one(event::TextDelta{std::move(delta)});
}

std::vector<NormalizedEvent> Translator::on_reasoning_delta(Json const& params) const {
    Json const* text = nullptr;
    for (char const* key : {"delta", "text", "summaryPart"}) {
        if ((text = member(params, key))) break;
    }
    if (!text || !text->is_string()) return {};
    return reasoning_delta(string_member(params, "itemId"), text->get<std::string>());
}

std::vector<NormalizedEvent> Translator::reasoning_delta(std::optional<std::string> const& item_id,
                                                         std::string text) const {
    if (!buffer_delta(item_id, text)) return {};
    return one(event::ThinkingDelta{std::move(text)});
}

std::vector<NormalizedEvent> Translator::on_command_output_delta(Json const& params) const {
    Json const* output = member(params, "delta");
    if (!output) output = member(params, "chunk");
    std::optional<std::string> text;
    if (output && output->is_string()) text = output->get<std::string>();
    return command_output_delta(string_member(params, "itemId").value_or(""),
                                number_member(params, "elapsedSeconds").value_or(0), std::move(text));
}

std::vector<NormalizedEvent> Translator::command_output_delta(std::string item_id, double elapsed_seconds,
                                                              std::optional<std::string> output) const {
    event::ToolProgress progress;
    progress.tool_use_id = std::move(item_id);
    progress.tool_name = "Bash";
    progress.elapsed_seconds = elapsed_seconds;
    if (output && !output->empty()) {
        thread_state_->append_item_text(progress.tool_use_id, *output);
        progress.content_delta = std::move(output);
    }
    return one(std::move(progress));
}

}  // namespace ravel::agents::codex
