// Wave admission and verification: the admitted wave, the verification
// prompt to the lead, the verdict and the ways a verification is held back.
#include "core/text.h"
#include "json/json.h"
#include "team/team_drive_support.h"
#include "team/team_drives.h"

namespace ravel::team {
namespace {

std::string_view verdict_word(VerificationStatus status) {
    return status == VerificationStatus::Pass ? "pass" : "fail";
}

Json wave_payload(std::uint64_t wave, std::string_view reason) {
    Json payload = Json::object();
    payload["wave"] = wave;
    payload["reason"] = reason;
    return payload;
}

// The shared end of a verification that cannot run or was not delivered.
void stop_verification(RunRuntime& runtime) {
    runtime.pending_verification.reset();
    // With both the request and the wave cleared, a verdict that arrives late matches neither and
    // drive_verification_result returns empty effects.
    runtime.verification_wave.reset();
    runtime.coordinator.paused = true;
    // The phase moves to Failed only in a run whose cancellation state is still Active, so a run
    // being cancelled keeps its phase.
    if (runtime.control.cancellation == CancellationState::Active) runtime.control.phase = RuntimePhase::Failed;
}

}  // namespace

// An admission for a wave that is no longer current is dropped without an event. Otherwise the
// wave is stored before assignments are pushed, so the handout runs with the admission already in
// place.
DriveEffects drive_wave_admitted(RunRuntime& runtime, std::uint64_t wave, std::int64_t now_ms) {
    DriveEffects effects;
    if (runtime.coordinator.current_wave() != wave) return effects;
    runtime.admitted_wave = wave;
    append_event(effects, "wave_admitted", std::nullopt, Json{{"wave", wave}});
    push_assignments(runtime, effects, now_ms);
    effects.changed = true;
    return effects;
}

// Builds the lead's prompt from the wave's task summaries and any waiting digest lines, and
// records the request that the answer must match. From then on drive_turn_complete reads the
// lead's text as a verdict.
DriveEffects drive_verification_prompt(RunRuntime& runtime, std::uint64_t wave, std::string_view base_checkpoint,
                                       std::string_view fingerprint, std::int64_t now_ms) {
    DriveEffects effects;
    TeamCoordinator& board = runtime.coordinator;
    // The run must be active, and both the board and the runtime must name this same wave. A
    // prompt that comes too late fails one of these tests and changes nothing.
    if (runtime.control.cancellation != CancellationState::Active || board.wave_ready_for_verification() != wave ||
        runtime.verification_wave != wave) {
        return effects;
    }
    // Asked before the digest queues are emptied and before a message number is taken, so a
    // refusal loses no waiting text. It pauses the board and leaves the verification wave set.
    if (!board.budget.try_consume(now_ms)) {
        board.paused = true;
        append_event(effects, "verification_budget_blocked", std::nullopt, Json{{"wave", wave}});
        effects.changed = true;
        return effects;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto const& task : board.verification_tasks(wave)) {
        pairs.emplace_back(task.label, task.summary.value_or("no worker summary"));
    }
    // Both queues are emptied as they are read, so their lines are not repeated in a later digest.
    // Lines already waiting on the runtime come before those queued on the board.
    std::vector<std::string> waiting = std::exchange(runtime.pending_digest, {});
    std::vector<std::string> queued = std::exchange(board.digest_queue, {});
    waiting.insert(waiting.end(), std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
    // Travels as one more label and text pair after the tasks, and is left out when nothing was
    // waiting.
    if (!waiting.empty()) pairs.emplace_back("Coordination context", join(waiting, " "));
    std::uint64_t const seq = take_message_seq(board);
    // The fingerprint and wave are what the verdict is compared with; reasked starts false, which
    // allows one repeat question.
    runtime.pending_verification = PendingVerification{std::string(fingerprint), wave, false};
    if (runtime.control.cancellation == CancellationState::Active) runtime.control.phase = RuntimePhase::Verifying;
    effects.injections.push_back({board.lead_session_id,
                                  build_verification_message(seq, wave, base_checkpoint, fingerprint, pairs),
                                  "verification"});
    Json payload = Json::object();
    payload["wave"] = wave;
    payload["fingerprint"] = fingerprint;
    append_event(effects, "verification_requested", board.lead_session_id, payload);
    effects.changed = true;
    return effects;
}

// Checks the verdict against what was asked, applies it to the board, and only then clears the
// request and records the result. A mismatch or a refusal by the board goes to
// verification_parse_failure, with the request still in place so that a repeated answer can be
// matched.
DriveEffects drive_verification_result(RunRuntime& runtime, TeamVerification const& verdict, bool from_cache,
                                       std::int64_t now_ms) {
    ExpectedVerification expected;
    if (runtime.pending_verification) {
        expected = {runtime.pending_verification->fingerprint, runtime.pending_verification->wave,
                    runtime.pending_verification->reasked};
    } else if (runtime.verification_wave) {
        // No prompt is pending, so there is no requested fingerprint to compare. The verdict's own
        // is used, which leaves the wave as the effective check.
        expected = {verdict.fingerprint, *runtime.verification_wave, false};
    } else {
        return {};
    }
    if (verdict.wave != expected.wave || verdict.fingerprint != expected.fingerprint) {
        return verification_parse_failure(runtime, expected,
                                          ParseFailure::schema("wave or fingerprint does not match the request"), now_ms);
    }
    auto applied = runtime.coordinator.apply_verification(verdict.wave, verdict.failed_tasks, verdict.summary);
    if (!applied) return verification_parse_failure(runtime, expected, ParseFailure::schema(applied.error()), now_ms);

    // Must follow the two failure returns above, which need the pending request to carry the
    // reasked flag.
    runtime.pending_verification.reset();
    runtime.verification_wave.reset();
    if (runtime.control.cancellation == CancellationState::Active) runtime.control.phase = RuntimePhase::Dispatching;
    DriveEffects effects;
    effects.db_ops.emplace_back(SyncBoard{});
    std::string verdict_json;
    // The verdict has already been applied to the board here, so an exception while writing it as
    // JSON must not lose the completion record; an empty object is stored in its place.
    try {
        verdict_json = team_verification_json(verdict);
    } catch (...) {
        verdict_json = "{}";
    }
    effects.db_ops.emplace_back(
        CompleteVerification{verdict.fingerprint, std::move(verdict_json), std::string(verdict_word(verdict.status)), verdict.wave});
    Json payload = Json::object();
    payload["wave"] = verdict.wave;
    payload["fingerprint"] = verdict.fingerprint;
    payload["status"] = verdict_word(verdict.status);
    payload["failedTasks"] = verdict.failed_tasks;
    // The source of the verdict changes just the event name; the board, the database operations
    // and the handout are the same for both.
    append_event(effects, from_cache ? "verification_cache_hit" : "verification_completed",
                 runtime.coordinator.lead_session_id, payload);
    push_assignments(runtime, effects, now_ms);
    effects.changed = true;
    return effects;
}

// Matched against the verification wave, so it can act before any prompt exists. A wave that has
// been cleared or replaced is ignored.
DriveEffects drive_verification_blocked(RunRuntime& runtime, std::uint64_t wave, std::string_view reason) {
    DriveEffects effects;
    if (runtime.verification_wave != wave) return effects;
    stop_verification(runtime);
    append_event(effects, "verification_blocked", std::nullopt, wave_payload(wave, reason));
    effects.changed = true;
    return effects;
}

// Matched against the pending request instead, since a delivery can fail only after the prompt was
// built. Once a verdict was accepted the request is gone, and a late notice does nothing.
DriveEffects drive_verification_delivery_failed(RunRuntime& runtime, std::uint64_t wave, std::string_view reason) {
    DriveEffects effects;
    if (!runtime.pending_verification || runtime.pending_verification->wave != wave) return effects;
    stop_verification(runtime);
    append_event(effects, "verification_delivery_failed", runtime.coordinator.lead_session_id,
                 wave_payload(wave, reason));
    effects.changed = true;
    return effects;
}

}  // namespace ravel::team
