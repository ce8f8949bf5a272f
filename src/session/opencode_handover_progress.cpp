/*
 * Turns the JSON events of one OpenCode handover turn into a running result, a verdict on whether
 * the turn has ended, and progress reports for the front end. HandoverListener drives this: inside
 * the shared accumulator it folds the event and then derives the report, and afterwards it emits
 * the report before handing a final verdict to the waiting run. The terminal guard and the
 * completion slot are shared with the run, so whichever side claims the guard first sends the
 * closing report, and only the first verdict reaches the run.
 */
#include "session/opencode_handover_progress.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <exception>
#include <utility>

#include "json/json.h"
#include "platform/shell.h"

namespace ravel::session {

namespace {

constexpr std::string_view kHandoverSessionFailed = "OpenCode ACP session failed.";

// Points into the event, so the result is valid only while the event lives. A non-object gives
// null, which lets callers pass a nested value such as usage without checking its type.
Json const* handover_member(Json const& event, char const* key) {
    if (!event.is_object()) return nullptr;
    auto it = event.find(key);
    return it == event.end() ? nullptr : &*it;
}

// An empty string counts as present here, unlike in handover_text, so an empty full_text still
// replaces the accumulated text.
std::optional<std::string> handover_string(Json const& event, char const* key) {
    Json const* v = handover_member(event, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

/// A non-empty string member.
std::optional<std::string> handover_text(Json const& event, char const* key) {
    auto text = handover_string(event, key);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

/// Any JSON number, as a float; 0 otherwise.
double handover_number_or_zero(Json const* v) {
    if (!v || !v->is_number()) return 0;
    return v->get<double>();
}

/// A non-negative integer; 0 otherwise (fractions and negatives included).
std::uint64_t handover_count_or_zero(Json const* v) {
    if (!v) return 0;
    // Unsigned values are read first at full 64-bit width, since one above the int64 range would
    // not survive the signed read. A value of -3 reaches the second branch and gives 0; 2.5
    // matches neither and gives 0 too.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        return n >= 0 ? static_cast<std::uint64_t>(n) : 0;
    }
    return 0;
}

std::string handover_event_type(Json const& event) { return handover_string(event, "type").value_or(std::string()); }

std::string handover_tool_name(Json const& event) { return handover_string(event, "tool_name").value_or("tool"); }

/// The cost a report carries: only a positive one.
std::optional<double> handover_reported_cost(HandoverAccumulator const& acc) {
    // A cost of 0 is also the accumulator's starting value, so it is reported as no cost rather
    // than as a free turn.
    if (acc.cost_usd > 0) return acc.cost_usd;
    return std::nullopt;
}

void emit_handover_progress(Shell& shell, OpenCodeHandoverProgress const& report) {
    // Delivery is best effort: a failure is logged at debug level and the run goes on.
    auto sent = shell.try_emit(kOpenCodeHandoverProgressEvent, json::write(report));
    if (!sent) spdlog::debug("[opencode {}] handover progress not delivered: {}", report.run_id, sent.error());
}

}  // namespace

HandoverOutcome apply_handover_event(HandoverAccumulator& acc, Json const& event) {
    auto const type = handover_event_type(event);
    if (type == "text_delta") {
        if (auto text = handover_string(event, "text")) acc.full_text += *text;
        return HandoverOutcome::keep_waiting();
    }
    if (type == "text_complete") {
        // The complete text replaces the deltas, as appending it would store the response twice.
        // Deltas "Hel" and "lo" followed by a full_text of "Hello" leave "Hello"; without a string
        // full_text the collected deltas stay.
        if (auto text = handover_string(event, "full_text")) acc.full_text = std::move(*text);
        return HandoverOutcome::keep_waiting();
    }
    if (type == "turn_complete") {
        // Stored before the stop reason is judged, so a failed turn keeps its cost as well. A
        // missing cost resets it to 0, while the token counts change only when the event has a
        // usage member.
        acc.cost_usd = handover_number_or_zero(handover_member(event, "cost_usd"));
        if (Json const* usage = handover_member(event, "usage")) {
            acc.input_tokens = handover_count_or_zero(handover_member(*usage, "input_tokens"));
            acc.output_tokens = handover_count_or_zero(handover_member(*usage, "output_tokens"));
        }
        auto stop_reason = handover_string(event, "stop_reason");
        // A missing stop reason counts as success, like "end_turn"; another value such as
        // "max_tokens" fails the run and is quoted in the message.
        if (stop_reason && *stop_reason != "end_turn")
            return HandoverOutcome::failed(
                fmt::format("OpenCode orchestration stopped before successful completion ({}).", *stop_reason));
        return HandoverOutcome::succeeded();
    }
    if (type == "process_error")
        return HandoverOutcome::failed(handover_string(event, "error").value_or(std::string(kHandoverSessionFailed)));
    if (type == "process_exited")
        return HandoverOutcome::failed("OpenCode ACP session exited before completing the handover turn.");
    return HandoverOutcome::keep_waiting();
}

// Chooses by event type, separately from apply_handover_event. The two must agree on what ends a
// turn: the three types that end it there are the ones that give a "finished" report here.
std::optional<OpenCodeHandoverProgress> progress_for_handover_event(std::string_view run_id,
                                                                    std::string_view session_id,
                                                                    HandoverAccumulator const& acc, Json const& event) {
    auto report = [&](std::string_view kind, std::string message) {
        return OpenCodeHandoverProgress{std::string(run_id), std::string(kind), std::move(message),
                                        std::string(session_id), handover_reported_cost(acc)};
    };
    auto const type = handover_event_type(event);
    if (type == "text_delta") {
        auto text = handover_text(event, "text");
        if (!text) return std::nullopt;
        return report("text", std::move(*text));
    }
    if (type == "text_complete") return report("text", "OpenCode completed its response.");
    if (type == "thinking_delta") {
        auto thinking = handover_text(event, "thinking");
        if (!thinking) return std::nullopt;
        return report("thinking", std::move(*thinking));
    }
    if (type == "thinking_complete") return report("thinking", "OpenCode finished analyzing the current step.");
    // The wording is the same for success and failure; only the stop reason in parentheses tells
    // them apart.
    if (type == "turn_complete")
        return report("finished", fmt::format("OpenCode orchestration finished ({}).",
                                              handover_string(event, "stop_reason").value_or("end_turn")));
    if (type == "process_error")
        return report("finished", handover_string(event, "error").value_or(std::string(kHandoverSessionFailed)));
    if (type == "process_exited")
        return report("finished", "OpenCode ACP session exited before completing the orchestration.");
    // Tool events travel on the session's activity channel; they are reported
    // when the listener also hears that channel.
    if (type == "tool_use_start") return report("tool", fmt::format("OpenCode started {}.", handover_tool_name(event)));
    if (type == "tool_progress") {
        if (auto delta = handover_text(event, "content_delta")) return report("tool", std::move(*delta));
        return report("tool", fmt::format("OpenCode is running {}.", handover_tool_name(event)));
    }
    if (type == "tool_result") {
        Json const* is_error = handover_member(event, "is_error");
        // Only a boolean true means failure. The type is checked before the read, so a missing
        // flag, null or the string "true" reports a completed action.
        bool failed = is_error && is_error->is_boolean() && is_error->get<bool>();
        return report("tool", failed ? "An OpenCode tool action failed." : "OpenCode completed a tool action.");
    }
    return std::nullopt;
}

// Does not consult the guard, so a caller that shares one must claim it first.
void emit_terminal_progress(Shell& shell, std::string_view run_id, std::string_view session_id,
                            std::string_view message, std::optional<double> cost_usd) {
    emit_handover_progress(shell, OpenCodeHandoverProgress{std::string(run_id), "finished", std::string(message),
                                                           std::string(session_id), cost_usd});
}

void emit_terminal_progress_once(Shell& shell, std::string_view run_id, std::string_view session_id,
                                 std::string_view message, std::optional<double> cost_usd,
                                 TerminalProgressGuard& guard) {
    // The claim is spent even if the emission then fails, so a lost report is not repeated.
    if (guard.claim()) emit_terminal_progress(shell, run_id, session_id, message, cost_usd);
}

// The shell is kept as a plain pointer and must outlive the listener; the other shared state is
// kept alive by the listener itself.
HandoverListener::HandoverListener(Shell& shell, std::string run_id, std::string session_id,
                                   std::shared_ptr<PoisoningLocked<HandoverAccumulator>> accumulator,
                                   std::shared_ptr<TerminalProgressGuard> terminal,
                                   std::shared_ptr<HandoverCompletionSlot> completion)
    : shell_(&shell),
      run_id_(std::move(run_id)),
      session_id_(std::move(session_id)),
      accumulator_(std::move(accumulator)),
      terminal_(std::move(terminal)),
      completion_(std::move(completion)) {}

void HandoverListener::operator()(std::string_view event_text) const {
    auto parsed = parse_json(event_text);
    if (!parsed) return;
    Json const& event = *parsed;

    // The report is computed after the event is applied, so a turn end
    // already carries its own cost.
    std::optional<std::pair<HandoverOutcome, std::optional<OpenCodeHandoverProgress>>> applied;
    try {
        applied = accumulator_->with([&](HandoverAccumulator& acc) {
            auto outcome = apply_handover_event(acc, event);
            auto report = progress_for_handover_event(run_id_, session_id_, acc, event);
            return std::pair{std::move(outcome), std::move(report)};
        });
    } catch (std::exception const& e) {
        spdlog::warn("[opencode {}] handover event could not be applied: {}", session_id_, e.what());
        return;
    } catch (...) {
        spdlog::warn("[opencode {}] handover event could not be applied", session_id_);
        return;
    }
    if (!applied) return;  // an earlier event failed inside the accumulator
    auto& [outcome, report] = *applied;

    // The type is tested first because claim() sets the flag: a text report must not use up the
    // one "finished" report. When the run has already claimed it, the report is dropped but the
    // outcome below is still sent.
    if (report && (report->event_type != "finished" || terminal_->claim())) emit_handover_progress(*shell_, *report);

    if (outcome.kind == HandoverOutcome::Kind::KeepWaiting) return;
    // The sender is taken out inside the lock and used outside it. The reset is needed because a
    // moved-from optional still holds a value, so a second outcome would otherwise find a sender.
    auto sender = completion_->with([](std::optional<OneshotSender<HandoverCompletion>>& slot) {
        auto taken = std::move(slot);
        slot.reset();
        return taken;
    });
    if (!sender || !*sender) return;
    // Starts out as success; only a failed outcome replaces it with an error.
    HandoverCompletion completion;
    if (outcome.kind == HandoverOutcome::Kind::Failed) completion = std::unexpected(std::move(outcome.message));
    (void)(*sender)->send(std::move(completion));
}

}  // namespace ravel::session

namespace ravel::json {

Json Writer<session::OpenCodeHandoverProgress>::write(session::OpenCodeHandoverProgress const& v) {
    Json out = Json::object();
    out["runId"] = v.run_id;
    out["eventType"] = v.event_type;
    out["message"] = v.message;
    out["sessionId"] = json::write(v.session_id);
    // JSON has no notation for NaN or infinity, so such a cost is written as null, like an absent
    // one.
    out["costUsd"] = v.cost_usd && std::isfinite(*v.cost_usd) ? Json(*v.cost_usd) : Json(nullptr);
    return out;
}

}  // namespace ravel::json
