// The Codex notification translator: one app-server notification into the
// ordered list of normalised events it produces, keeping the session's
// ThreadState current (root thread, turn, item buffers, child agents). It
// never fails and never answers; notifications of other threads, unknown
// methods and malformed members give fewer events or none.
//
// Translated here: thread start and status, turn start and completion,
// agent-message, reasoning and command-output deltas, hook runs, MCP
// start-up failures and thread settings. Item starts and completions,
// errors, token usage, rate limits and sub-agent activity give no events yet.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agents/agent_types.h"
#include "agents/codex/thread_state.h"
#include "agents/normalized_event.h"

namespace ravel::agents::codex {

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
    NormalizedEvent event(EventPayload payload) const;
    bool is_root_thread_notification(Json const& params) const;
    bool is_owned_thread_notification(Json const& params) const;
    std::vector<NormalizedEvent> on_thread_started(Json const& params) const;
    std::vector<NormalizedEvent> on_thread_status_changed(Json const& params) const;
    std::vector<NormalizedEvent> on_turn_started(Json const& params) const;
    std::vector<NormalizedEvent> on_turn_completed(Json const& params) const;
    std::vector<NormalizedEvent> on_agent_message_delta(Json const& params) const;
    std::vector<NormalizedEvent> on_reasoning_delta(Json const& params) const;
    std::vector<NormalizedEvent> on_command_output_delta(Json const& params) const;
    std::vector<NormalizedEvent> on_hook_lifecycle(Json const& params, std::string const& kind) const;
    std::vector<NormalizedEvent> on_mcp_startup_status(Json const& params) const;
    std::vector<NormalizedEvent> on_thread_settings_updated(Json const& params) const;
    std::vector<NormalizedEvent> on_item_started(Json const& params) const;
    std::vector<NormalizedEvent> on_item_completed(Json const& params) const;
    NormalizedEvent child_started_event(std::string const& thread_id, std::string const& agent_path) const;

    std::string session_id_;
    std::shared_ptr<ThreadState> thread_state_;
    bool child_file_change_allowed_ = false;
    AgentId agent_id_ = AgentId::Codex;
};

}  // namespace ravel::agents::codex
