#include "orchestration/sessions/event_observer.h"

#include "app_state/app_state.h"
#include "json/json.h"
#include "orchestration/records.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/owner.h"

namespace ravel {

/// The generation whose turn terminal an event ended.
class ManagedAgentTerminalStage {
public:
    std::string session_id;
    orchestration_sessions::Handle handle;
};

}  // namespace ravel

namespace ravel::orchestration_sessions {

namespace {

std::optional<std::string> text_of(Json const& event, char const* key) {
    auto it = event.find(key);
    if (it == event.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> count_of(Json const* object, char const* key) {
    if (!object || !object->is_object()) return std::nullopt;
    auto it = object->find(key);
    if (it == object->end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
}

}  // namespace

agents::StageAnswer ManagedTurnEventObserver::observe_and_stage_managed_agent_event(AppState& state,
                                                                                   std::string const& session_id,
                                                                                   Json const& event) {
    LiveOrchestrationAgentSessionRegistry* registry = live_registry(state);
    auto id = normalized_session_id(session_id);
    if (!registry || !id) return agents::StageAnswer::not_staged();
    std::optional<Handle> found = registry->current(*id);
    if (!found || (*found)->purpose() != Purpose::AgentTurn) return agents::StageAnswer::not_staged();
    Handle const& handle = *found;
    std::string const type = text_of(event, "type").value_or("");
    bool const ended = handle->with_capture([&](OrchestrationAgentTurnCapture& capture) {
        if (!capture.dispatched() || capture.terminal()) return false;
        if (type == "text_delta") {
            capture.append_delta(text_of(event, "text").value_or(""));
        } else if (type == "text_complete") {
            capture.complete_message_text(text_of(event, "full_text").value_or(""));
        } else if (type == "process_error") {
            capture.note_failure(text_of(event, "error").value_or("Managed agent process reported an error"));
        } else if (type == "turn_complete") {
            Json const* usage = event.contains("usage") ? &event["usage"] : nullptr;
            ManagedTurnUsage reported{std::nullopt, count_of(usage, "input_tokens"), count_of(usage, "output_tokens")};
            if (auto it = event.find("cost_usd"); it != event.end() && it->is_number()) reported.cost_usd = it->get<double>();
            capture.record_usage(reported);
            if (capture.first_failure())
                capture.finish_terminal(ManagedTurnOutcome::Failed, capture.first_failure());
            else
                capture.finish_terminal(ManagedTurnOutcome::Succeeded, std::nullopt);
            return true;
        } else if (type == "process_exited") {
            capture.terminal_failure(ManagedTurnOutcome::Failed, "Managed agent process exited before its turn completed");
            return true;
        }
        return false;
    });
    if (!ended) return agents::StageAnswer::not_staged();
    handle->notify_changed();
    auto stage = std::make_shared<::ravel::ManagedAgentTerminalStage>();
    stage->session_id = *id;
    stage->handle = handle;
    return agents::StageAnswer::staged(std::move(stage));
}

std::expected<std::vector<Json>, std::string> ManagedTurnEventObserver::terminalize_managed_agent_terminal_stage(
    AppState& state, std::shared_ptr<::ravel::ManagedAgentTerminalStage> stage) {
    if (!stage || !stage->handle) return std::vector<Json>{};
    auto staged = stage_managed_agent_terminal_for_handoff(state, stage->session_id);
    if (!staged) return std::unexpected(std::move(staged.error()));
    auto events = TRY(orchestration_sessions::terminalize_managed_agent_terminal_stage(state, *staged));
    std::vector<Json> out;
    for (auto const& e : events) out.push_back(json::Writer<orchestration::OrchestrationEvent>::write(e));
    return out;
}

}  // namespace ravel::orchestration_sessions
