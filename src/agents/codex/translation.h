// The Codex notification translator: one app-server notification into the
// ordered list of normalised events it produces, keeping the session's
// ThreadState current (root thread, turn, item buffers, child agents,
// rate-limit snapshots). It never fails and never answers; notifications of
// other threads, unknown methods and malformed members give fewer events or
// none.
//
// The handlers live in files named for what they translate: translation.cpp
// (dispatch, turns, deltas), translation_threads.cpp (thread ownership, child
// threads, hooks, MCP start-up, settings), translation_errors.cpp,
// translation_usage.cpp (token usage, rate limits), translation_items.cpp
// (item start and completion) and translation_subagents.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_types.h"
#include "agents/codex/thread_state.h"
#include "agents/normalized_event.h"

namespace ravel::agents::codex {

class NotificationLineTranslator;

/// The counts of one "thread/tokenUsage/updated", as read from its params.
struct TokenUsageReport {
    bool has_last = false;  ///< a "last" member exists
    std::optional<std::uint64_t> model_context_window;
    std::optional<std::uint64_t> last_input, last_output, last_cached, last_reasoning, last_total;
    std::optional<std::uint64_t> total_input, total_output, total_reasoning, total_total;
};

/// One translation, copied per notification from the session's template.
class Translator {
public:
    Translator(std::string session_id, std::shared_ptr<ThreadState> thread_state)
        : session_id_(std::move(session_id)), thread_state_(std::move(thread_state)) {}

    /// A copy with the Team child file-change switch set.
    Translator with_child_file_changes(bool allowed) const;

    std::vector<NormalizedEvent> on_notification(std::string const& method, Json const& params) const;

    std::string const& session_id() const { return session_id_; }
    bool child_file_change_allowed() const { return child_file_change_allowed_; }

private:
    friend class NotificationLineTranslator;

    NormalizedEvent event(EventPayload payload) const;
    std::vector<NormalizedEvent> one(EventPayload payload) const;

    // Thread filters.
    bool is_root_thread_notification(Json const& params) const;
    bool is_root_thread(std::optional<std::string> const& thread_id) const;
    bool is_owned_thread_notification(Json const& params) const;
    bool is_owned_thread(std::optional<std::string> const& thread_id) const;

    // Turns and streamed deltas.
    std::vector<NormalizedEvent> on_turn_started(Json const& params) const;
    std::vector<NormalizedEvent> on_turn_completed(Json const& params) const;
    /// Appends a non-empty delta to its item's buffer; false for an empty one.
    bool buffer_delta(std::optional<std::string> const& item_id, std::string const& text) const;
    std::vector<NormalizedEvent> on_agent_message_delta(Json const& params) const;
    std::vector<NormalizedEvent> agent_message_delta(std::optional<std::string> const& item_id,
                                                     std::string delta) const;
    std::vector<NormalizedEvent> on_reasoning_delta(Json const& params) const;
    std::vector<NormalizedEvent> reasoning_delta(std::optional<std::string> const& item_id,
                                                 std::string text) const;
    std::vector<NormalizedEvent> on_command_output_delta(Json const& params) const;
    std::vector<NormalizedEvent> command_output_delta(std::string item_id, double elapsed_seconds,
                                                      std::optional<std::string> output) const;

    // Thread ownership, child threads and notices.
    std::vector<NormalizedEvent> on_thread_started(Json const& params) const;
    std::vector<NormalizedEvent> on_thread_status_changed(Json const& params) const;
    std::vector<NormalizedEvent> on_hook_lifecycle(Json const& params, std::string const& kind) const;
    std::vector<NormalizedEvent> on_mcp_startup_status(Json const& params) const;
    std::vector<NormalizedEvent> on_thread_settings_updated(Json const& params) const;
    NormalizedEvent child_started_event(std::string const& thread_id, std::string const& agent_path) const;

    // Errors.
    std::vector<NormalizedEvent> map_error(Json const& params) const;
    std::vector<NormalizedEvent> map_sandbox_error(Json const& error, std::string const& message) const;

    // Token usage and rate limits.
    std::vector<NormalizedEvent> on_token_usage_updated(Json const& params) const;
    std::vector<NormalizedEvent> token_usage_updated(TokenUsageReport const& report) const;
    std::vector<NormalizedEvent> on_rate_limits_updated(Json const& params) const;
    std::optional<Json> merge_rate_limit_patch(Json const& patch) const;

    // Items and sub-agents.
    std::vector<NormalizedEvent> on_item_started(Json const& params) const;
    std::vector<NormalizedEvent> on_item_completed(Json const& params) const;
    std::vector<NormalizedEvent> on_sub_agent_activity(Json const& item) const;

    std::string session_id_;
    std::shared_ptr<ThreadState> thread_state_;
    bool child_file_change_allowed_ = false;
    AgentId agent_id_ = AgentId::Codex;
};

}  // namespace ravel::agents::codex
