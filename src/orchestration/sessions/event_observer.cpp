/*
 * Feeds the events of a managed session into the capture of its current turn and decides whether
 * an event may be delivered at once. An event passes through untouched unless it belongs to a
 * session in the live registry. A turn_complete or process_exited event also triggers the durable
 * staging of the terminal. If the staged usage is unattested, the observer hands back a stage
 * object, which the caller later gives to the terminalizing method to obtain the resulting events.
 */
#include "orchestration/sessions/event_observer.h"

#include <cstdint>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/result.h"
#include "json/json.h"
#include "json/members.h"
#include "orchestration/records.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/owner.h"

namespace ravel {

/// A staged turn whose provider usage could not be attested: it is
/// terminalized durably before its event is delivered.
class ManagedAgentTerminalStage {
public:
    std::string session_id;
    // The namespace is needed: inside this class the bare name would mean the class itself.
    orchestration_sessions::ManagedAgentTerminalStage stage;
};

}  // namespace ravel

namespace ravel::orchestration_sessions {

namespace {

using json::count_member;
using json::text_member;

// Applies one event of the armed turn to its capture.
void apply_event(OrchestrationAgentTurnCapture& capture, std::string const& type, Json const& event, bool cancelled) {
    if (type == "text_delta") {
        if (auto text = text_member(event, "text")) capture.append_delta(*text);
    } else if (type == "text_complete") {
        std::optional<std::string> const full = text_member(event, "full_text");
        // A missing full_text is passed on as an empty optional, which keeps it distinct from an
        // empty message. The view points into the local above, which outlives the call.
        capture.complete_message(full ? std::optional<std::string_view>(*full) : std::nullopt);
    } else if (type == "usage_update") {
        if (auto usage = event.find("usage"); usage != event.end() && usage->is_object())
            capture.record_tokens(count_member(*usage, "input_tokens"), count_member(*usage, "output_tokens"));
    } else if (type == "turn_complete") {
        finish_attested_turn(capture, event, cancelled);
    } else if (type == "process_error") {
        // Notes the failure without ending the turn here; the terminal is left to a later event.
        capture.note_failure(text_member(event, "error").value_or("Managed agent process failed"));
    } else if (type == "process_exited") {
        std::string code;
        // Only integers that fit a signed 64-bit value are printed. An exit_code of 1 gives
        // "exited (1) before", while a missing, fractional or larger one gives "exited before".
        if (auto it = event.find("exit_code"); it != event.end() && it->is_number_integer() &&
                                                (!it->is_number_unsigned() ||
                                                 it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)))
            code = fmt::format(" ({})", it->get<std::int64_t>());
        capture.terminal_failure(cancelled ? ManagedTurnOutcome::Cancelled : ManagedTurnOutcome::Failed,
                                 fmt::format("Managed agent process exited{} before successful completion", code));
    } else if (type == "quota_exhausted") {
        capture.note_failure("Managed agent quota was exhausted before completion");
    } else if (type == "rate_limit_warning") {
        // A missing status compares unequal to the text, so a plain warning changes nothing.
        if (text_member(event, "rate_limit_status") == "rejected")
            capture.note_failure("Managed agent quota was rejected before completion");
    }
}

}  // namespace

// Answers not_staged when the event may go on, failed when staging broke, and staged when the
// event must wait for terminalization.
agents::StageAnswer ManagedTurnEventObserver::observe_and_stage_managed_agent_event(AppState& state,
                                                                                   std::string const& session_id,
                                                                                   Json const& event) {
    LiveOrchestrationAgentSessionRegistry* registry = live_registry(state);
    // Only canonical UUIDs are ever reserved: an id that is none names no
    // managed session, and its events pass untouched.
    auto id = normalized_session_id(session_id);
    if (!registry || !id || !event.is_object()) return agents::StageAnswer::not_staged();
    std::optional<Handle> found = registry->current(*id);
    if (!found) return agents::StageAnswer::not_staged();
    Handle const& handle = *found;
    std::string const type = text_member(event, "type").value_or("");
    if (handle->purpose() == Purpose::AgentTurn) {
        bool const cancelled = handle->cancelled();
        bool const ended = handle->with_capture([&](OrchestrationAgentTurnCapture& capture) {
            // Events before the dispatch or after the terminal are ignored, so the first terminal
            // stands and the lambda returns true only for the event that sets it.
            if (!capture.dispatched() || capture.terminal()) return false;
            apply_event(capture, type, event, cancelled);
            return capture.terminal().has_value();
        });
        // Called after with_capture has returned, so the notification is not sent from inside the
        // capture callback.
        if (ended) handle->notify_changed();
    }
    // Lies outside the purpose check above, so the end of a workspace materialization session is
    // staged as well.
    if (type != "turn_complete" && type != "process_exited") return agents::StageAnswer::not_staged();
    auto staged = stage_managed_agent_terminal_for_handoff(state, *id);
    if (!staged) return agents::StageAnswer::failed(std::move(staged.error()));
    // Only usage that cannot be attested holds the event back until the
    // step is failed durably.
    if (!staged->unattested) return agents::StageAnswer::not_staged();
    auto stage = std::make_shared<::ravel::ManagedAgentTerminalStage>();
    stage->session_id = *id;
    stage->stage = std::move(*staged);
    return agents::StageAnswer::staged(std::move(stage));
}

// Finishes the staged terminal and returns its events as JSON, in the order received. A null stage
// yields an empty list.
std::expected<std::vector<Json>, std::string> ManagedTurnEventObserver::terminalize_managed_agent_terminal_stage(
    AppState& state, std::shared_ptr<::ravel::ManagedAgentTerminalStage> stage) {
    if (!stage) return std::vector<Json>{};
    // Qualified because the bare name would find this method instead of the free function.
    auto events = TRY(orchestration_sessions::terminalize_managed_agent_terminal_stage(state, stage->stage));
    std::vector<Json> out;
    for (auto const& e : events) out.push_back(json::Writer<orchestration::OrchestrationEvent>::write(e));
    return out;
}

}  // namespace ravel::orchestration_sessions
