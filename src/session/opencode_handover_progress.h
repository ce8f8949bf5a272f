// The progress of an OpenCode handover turn: the run's accumulated result,
// the per-event rules that fold the session's agent events into it and turn
// them into "opencode-orchestration-progress" reports, the listener that
// applies both to every chat event of the session, and the one terminal
// report each run ends with.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/read.h"
#include "runtime/oneshot.h"
#include "session/poisoning_lock.h"

namespace ravel {
class Shell;
}

namespace ravel::session {

/// The front-end event that carries handover progress.
inline constexpr std::string_view kOpenCodeHandoverProgressEvent = "opencode-orchestration-progress";

/// One progress report. Written with camelCase keys in this order, every key
/// always present.
struct OpenCodeHandoverProgress {
    std::string run_id;
    std::string event_type;  ///< "started", "text", "thinking", "tool" or "finished"
    std::string message;
    std::optional<std::string> session_id;
    std::optional<double> cost_usd;  ///< written as null when absent or not finite
};

/// The run's result so far, shared by the run and its listener.
struct HandoverAccumulator {
    std::string full_text;
    double cost_usd = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
};

/// What one event means for the run.
struct HandoverOutcome {
    enum class Kind { KeepWaiting, Succeeded, Failed };
    Kind kind = Kind::KeepWaiting;
    std::string message;  ///< for Failed

    static HandoverOutcome keep_waiting() { return {}; }
    static HandoverOutcome succeeded() { return {Kind::Succeeded, {}}; }
    static HandoverOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    bool operator==(HandoverOutcome const&) const = default;
};

/// Who emits the run's one "finished" report: whoever claims it first.
class TerminalProgressGuard {
public:
    /// Sets the flag; true when it was clear before (the caller emits).
    bool claim() { return !emitted_.exchange(true); }
    bool emitted() const { return emitted_.load(); }

private:
    std::atomic<bool> emitted_{false};
};

/// The value the run waits for: success, or a failure message.
using HandoverCompletion = std::expected<void, std::string>;

/// The sending side of the run's completion channel; emptied by the first
/// outcome that is sent.
using HandoverCompletionSlot = PoisoningLocked<std::optional<OneshotSender<HandoverCompletion>>>;

/// Folds one agent event (the JSON form of a normalised event) into the
/// accumulator and tells whether the turn has ended and how.
HandoverOutcome apply_handover_event(HandoverAccumulator& acc, Json const& event);

/// The report for one agent event, or none; reads the accumulator only for
/// its cost.
std::optional<OpenCodeHandoverProgress> progress_for_handover_event(std::string_view run_id,
                                                                    std::string_view session_id,
                                                                    HandoverAccumulator const& acc, Json const& event);

/// Emits one "finished" report with the message and cost; a failed emission
/// is ignored.
void emit_terminal_progress(Shell& shell, std::string_view run_id, std::string_view session_id,
                            std::string_view message, std::optional<double> cost_usd);

/// emit_terminal_progress, only when this call claims the guard; otherwise
/// the message is dropped.
void emit_terminal_progress_once(Shell& shell, std::string_view run_id, std::string_view session_id,
                                 std::string_view message, std::optional<double> cost_usd,
                                 TerminalProgressGuard& guard);

/// The listener of one handover run on its session's events. Called once per
/// event with the event's JSON text, concurrently with the waiting run; it
/// never waits for the run.
class HandoverListener {
public:
    HandoverListener(Shell& shell, std::string run_id, std::string session_id,
                     std::shared_ptr<PoisoningLocked<HandoverAccumulator>> accumulator,
                     std::shared_ptr<TerminalProgressGuard> terminal,
                     std::shared_ptr<HandoverCompletionSlot> completion);

    /// Applies one event: the report first (a "finished" one only when the
    /// listener claims the guard), then the outcome, which reaches the run
    /// only when it is the first. Text that is not JSON is ignored.
    void operator()(std::string_view event_text) const;

private:
    Shell* shell_;
    std::string run_id_;
    std::string session_id_;
    std::shared_ptr<PoisoningLocked<HandoverAccumulator>> accumulator_;
    std::shared_ptr<TerminalProgressGuard> terminal_;
    std::shared_ptr<HandoverCompletionSlot> completion_;
};

}  // namespace ravel::session

namespace ravel::json {

template <>
struct Writer<session::OpenCodeHandoverProgress> {
    static Json write(session::OpenCodeHandoverProgress const& v);
};

}  // namespace ravel::json
