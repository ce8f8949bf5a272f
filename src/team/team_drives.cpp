// Drive effects, the run's automation state, and the digest, assignment and
// periodic steps every other drive builds on.
#include <algorithm>
#include <limits>

#include "json/json.h"
#include "team/team_drive_support.h"
#include "team/team_drives.h"

namespace ravel::team {

void append_event(DriveEffects& effects, std::string_view kind, std::optional<std::string> actor, Json const& payload) {
    effects.db_ops.emplace_back(InsertEvent{dump_json(payload), std::move(actor), std::string(kind)});
}

// Keeps first-seen order while dropping repeats, since one release covers all claims of a task:
// claims of tasks A, B, A give releases for A and B.
void append_releases(DriveEffects& effects, std::vector<ActiveClaim> const& released) {
    std::vector<std::string> seen;
    for (auto const& claim : released) {
        if (std::find(seen.begin(), seen.end(), claim.task_id) != seen.end()) continue;
        seen.push_back(claim.task_id);
        effects.db_ops.emplace_back(ReleaseClaims{claim.task_id});
    }
}

std::uint64_t take_message_seq(TeamCoordinator& board) {
    // At the maximum the number stays put and repeats, because wrapping to 0 would make later
    // messages look older than earlier ones.
    if (board.message_seq != std::numeric_limits<std::uint64_t>::max()) ++board.message_seq;
    return board.message_seq;
}

// The changed flag is not consulted, so drive_tick can derive that flag from this result.
bool has_effects(DriveEffects const& effects) {
    return !effects.injections.empty() || !effects.db_ops.empty() || effects.admit_wave || effects.verify_wave;
}

void DriveEffects::merge(DriveEffects other) {
    injections.insert(injections.end(), std::make_move_iterator(other.injections.begin()),
                      std::make_move_iterator(other.injections.end()));
    db_ops.insert(db_ops.end(), std::make_move_iterator(other.db_ops.begin()), std::make_move_iterator(other.db_ops.end()));
    changed = changed || other.changed;
    // The test is for presence, not value, so a request for wave 0 already held here also wins
    // over the other's.
    if (!admit_wave) admit_wave = other.admit_wave;
    if (!verify_wave) verify_wave = other.verify_wave;
}

RunRuntime RunRuntime::with_runtime_config(TeamCoordinator coordinator, MessagingPortKind port,
                                           std::uint32_t global_model_turn_cap, std::uint32_t requested_multiplier,
                                           bool adaptive_enabled) {
    RunRuntime r;
    // Must run before the coordinator is moved from, because it still reads the lead's session id
    // out of it.
    r.control = TeamRuntimeControl::create(coordinator.lead_session_id, global_model_turn_cap, requested_multiplier,
                                           adaptive_enabled);
    r.coordinator = std::move(coordinator);
    r.messaging_port = port;
    return r;
}

void RunRuntime::on_text_complete(std::string_view session_id, std::string text) {
    last_text[std::string(session_id)] = std::move(text);
}

void RunRuntime::queue_member_note(std::string_view session_id, std::string note) {
    member_notes[std::string(session_id)].push_back(std::move(note));
}

void RunRuntime::requeue_digest(std::vector<std::string> lines) {
    // Emptying the member first lets the loop rebuild it and use it as its own list of lines
    // already seen. Putting back a, b while b, c wait gives a, b, c.
    std::vector<std::string> held = std::exchange(pending_digest, {});
    lines.insert(lines.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
    for (auto& line : lines) {
        if (std::find(pending_digest.begin(), pending_digest.end(), line) == pending_digest.end()) {
            pending_digest.push_back(std::move(line));
        }
    }
}

// The admitted wave survives, so assignment can go on without a new admission. Resetting the
// verification wave lets push_assignments ask again for a wave it had already asked to verify.
void RunRuntime::discard_queued_automation() {
    pending_digest.clear();
    member_notes.clear();
    verification_wave.reset();
    pending_verification.reset();
    coordinator.digest_queue.clear();
}

void push_digest(RunRuntime& runtime, DriveEffects& effects, std::int64_t now_ms) {
    TeamCoordinator& board = runtime.coordinator;
    if (runtime.pending_digest.empty() && board.digest_queue.empty()) return;
    MemberState const* lead = board.member(board.lead_session_id);
    // These checks come before either queue is emptied and before the budget is touched, so lines
    // held back for an unavailable lead stay where they are and cost nothing.
    if (!lead || lead->status == MemberStatus::Crashed || lead->status == MemberStatus::Closed || board.paused ||
        !runtime.control.can_admit_root(board.lead_session_id)) {
        return;
    }
    std::vector<std::string> lines = std::exchange(runtime.pending_digest, {});
    std::vector<std::string> queued = std::exchange(board.digest_queue, {});
    lines.insert(lines.end(), std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
    // On refusal the lines of both queues end up in pending_digest, in the order joined above. The
    // message number is taken only after this check, so a refused digest uses none up.
    if (!board.budget.try_consume(now_ms)) {
        runtime.requeue_digest(std::move(lines));
        return;
    }
    std::uint64_t const seq = take_message_seq(board);
    append_event(effects, "digest_sent", board.lead_session_id, Json{{"lines", lines.size()}});
    effects.injections.push_back({board.lead_session_id, build_digest_message(seq, lines), "digest"});
}

void push_assignments(RunRuntime& runtime, DriveEffects& effects, std::int64_t now_ms) {
    TeamRuntimeControl& control = runtime.control;
    TeamCoordinator& board = runtime.coordinator;
    if (control.cancellation != CancellationState::Active) return;
    // With no current wave, ready stays 0 and the admission step below is skipped.
    auto const wave = board.current_wave();
    std::uint64_t ready = 0, busy = 0, live = 0;
    for (auto const& t : board.tasks) {
        if (wave && t.wave_index == *wave && t.status == TaskStatus::Todo) ++ready;
    }
    for (auto const& m : board.members) {
        if (m.role != MemberRole::Worker) continue;
        // A draining worker still holding a task counts as busy. Of two workers, one working on a
        // task and one closed, busy and live are both 1.
        if ((m.status == MemberStatus::Working || m.status == MemberStatus::Draining) && m.current_task) ++busy;
        if (m.status != MemberStatus::Crashed && m.status != MemberStatus::Closed) ++live;
    }
    board.max_parallel_workers = control.adapt_parallelism(ready, busy, live);
    // Nothing is handed out until the current wave is the admitted one: with wave 2 current and 1
    // admitted, this asks for 2 and returns. The request repeats on each call until admitted_wave
    // is updated.
    if (wave && runtime.admitted_wave != wave) {
        effects.admit_wave = *wave;
        return;
    }
    auto const assignments = board.next_assignments(now_ms);
    if (!assignments.empty() && control.cancellation == CancellationState::Active) control.phase = RuntimePhase::Executing;
    for (auto const& a : assignments) {
        TaskState const* t = board.task(a.task);
        effects.db_ops.emplace_back(SyncBoard{});
        effects.db_ops.emplace_back(
            ReplaceClaims{a.task, a.session_id, t ? t->files : std::vector<std::string>{}, a.generation});
        effects.db_ops.emplace_back(UpdateMemberStatus{a.session_id, "working", false});
        append_event(effects, "task_assigned", a.session_id, Json{{"task", a.task}});
        effects.injections.push_back({a.session_id, a.text, "assignment"});
    }
    // A verdict still awaited from the lead holds back another verification request, while the
    // assignments made above stand.
    if (control.cancellation != CancellationState::Active || board.paused || board.degraded ||
        runtime.pending_verification) {
        return;
    }
    auto const ready_wave = board.wave_ready_for_verification();
    // The wave is remembered once asked for, so later calls stay quiet. With wave 2 ready and
    // admitted and 1 remembered, this asks for 2; the next call finds 2 remembered and does
    // nothing.
    if (ready_wave && runtime.admitted_wave == ready_wave && runtime.verification_wave != ready_wave) {
        runtime.verification_wave = ready_wave;
        control.phase = RuntimePhase::Quiescing;
        effects.verify_wave = ready_wave;
    }
}

DriveEffects drive_tick(RunRuntime& runtime, std::int64_t now_ms) {
    DriveEffects effects;
    TeamCoordinator& board = runtime.coordinator;
    if (board.paused || board.degraded) return effects;
    for (auto& action : board.nudge_tick(now_ms)) {
        if (action.kind == NudgeAction::Kind::Nudge) {
            append_event(effects, "nudge", action.session_id, Json{{"task", action.task}});
            effects.injections.push_back({action.session_id, std::move(action.text), "nudge"});
        } else {
            effects.db_ops.emplace_back(SyncBoard{});
            append_event(effects, "task_stalled", std::nullopt, Json{{"task", action.task}});
        }
    }
    push_digest(runtime, effects, now_ms);
    // Computed last so that the digest counts too. A digest refused by the budget adds no effect,
    // so on its own it leaves this false even though its lines moved between queues.
    effects.changed = has_effects(effects);
    return effects;
}

}  // namespace ravel::team
