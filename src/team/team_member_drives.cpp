// Drives of member events outside the turn cycle: writes, drains, stops,
// crashes, resumes, quota, reassignment and undelivered assignments.
#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "team/team_drive_support.h"
#include "team/team_drives.h"

namespace ravel::team {
namespace {

Json optional_label(std::optional<std::string> const& label) {
    return label ? Json(*label) : Json(nullptr);
}

// Only the opening sentence depends on rebuilt; the request to resume the assignment is the same
// either way. Title and goal pass through team_message, so a line in them that starts with a
// bracket is escaped. A task without files shows "(no declared paths)" instead of an empty list.
std::string recovery_prompt(std::uint64_t seq, bool rebuilt, TaskState const& task) {
    std::string_view const opening =
        rebuilt ? "Your previous rollout was unavailable, so this worker was rebuilt with the durable Team contract."
                : "Your previous Codex thread was resumed after the Ravelthorn restart.";
    std::string const owned = task.files.empty() ? std::string("(no declared paths)") : join(task.files, ", ");
    return team_message(
        seq, "recovery",
        fmt::format("{}\nResume the durable assignment `{}`: {}\nGoal: {}\nOwned paths: {}\nInspect the current "
                    "shared worktree before editing, preserve any work already present, and end this turn with a "
                    "fenced `team-report` block.",
                    opening, task.label, task.title, task.goal, owned));
}

}  // namespace

// Judges a write against the worker's claims. Like the other drives here, it changes the runtime
// in memory at once and returns the matching database operations, events and injections as
// DriveEffects. A session that is unknown or not a worker gives empty effects.
DriveEffects drive_file_changed(RunRuntime& runtime, std::string_view session_id, std::string_view path,
                                std::int64_t now_ms) {
    DriveEffects effects;
    TeamCoordinator& board = runtime.coordinator;
    MemberState* member = board.member_mut(session_id);
    if (!member || member->role != MemberRole::Worker) return effects;
    member->last_activity_ms = now_ms;
    member->last_item_activity_ms = now_ms;
    PathDecision const decision = board.claims.decision(session_id, path);
    // Returning here leaves changed false, although the two activity times above have already
    // moved.
    if (decision.kind == PathDecision::Kind::Owned) return effects;
    ViolationOutcome const outcome = board.record_violation(session_id, path);
    runtime.queue_member_note(session_id, fmt::format("Ownership violation: `{}` is outside your active claim. Stop "
                                                      "writing there and report `need_paths` if the task genuinely "
                                                      "requires it.",
                                                      path));
    effects.db_ops.emplace_back(SyncBoard{});
    append_releases(effects, outcome.released);
    // record_violation decides whether this strike drains the worker. The status is written only
    // in that case; otherwise the worker just gets the note and the event with its strike count.
    if (outcome.drained) effects.db_ops.emplace_back(UpdateMemberStatus{std::string(session_id), "draining", false});
    Json payload = Json::object();
    payload["path"] = path;
    payload["decision"] = decision.name();
    payload["strikes"] = outcome.strikes;
    payload["autoDrain"] = outcome.drained;
    append_event(effects, "ownership_violation", std::string(session_id), payload);
    effects.changed = true;
    return effects;
}

// A refusal from the coordinator is passed on before any effect is built. No assignments are
// pushed, because draining leaves a current task with its worker: with T3 in hand the event says
// closeNow false and task T3, and with no task it says closeNow true and task null.
std::expected<DriveOutcome<DrainOutcome>, std::string> drive_member_drain(RunRuntime& runtime,
                                                                          std::string_view session_id,
                                                                          std::int64_t now_ms) {
    auto outcome = runtime.coordinator.request_member_drain(session_id);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    DriveEffects effects;
    std::string const session(session_id);
    effects.db_ops.emplace_back(SyncBoard{});
    effects.db_ops.emplace_back(UpdateMemberStatus{session, "draining", false});
    Json payload = Json::object();
    payload["closeNow"] = outcome->close_now;
    payload["task"] = optional_label(outcome->task);
    append_event(effects, "member_draining", session, payload);
    push_digest(runtime, effects, now_ms);
    effects.changed = true;
    return DriveOutcome<DrainOutcome>{std::move(*outcome), std::move(effects)};
}

// The order of the steps matters. The coordinator first returns the task to the board, so that
// push_assignments can consider it for another worker, and push_digest comes last, after the stop
// has queued its digest line.
std::expected<DriveOutcome<StopOutcome>, std::string> drive_force_stop_member(RunRuntime& runtime,
                                                                              std::string_view session_id,
                                                                              std::int64_t now_ms) {
    auto outcome = runtime.coordinator.force_stop_member(session_id);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    std::string const session(session_id);
    // The member's last text and waiting notes are dropped only after the stop was accepted; a
    // refused stop leaves them in place.
    runtime.last_text.erase(session);
    runtime.member_notes.erase(session);
    DriveEffects effects;
    effects.db_ops.emplace_back(SyncBoard{});
    append_releases(effects, outcome->released);
    effects.db_ops.emplace_back(UpdateMemberStatus{session, "closed", true});
    append_event(effects, "member_force_stopped", session, Json{{"returnedTask", optional_label(outcome->task)}});
    push_assignments(runtime, effects, now_ms);
    push_digest(runtime, effects, now_ms);
    effects.changed = true;
    return DriveOutcome<StopOutcome>{std::move(*outcome), std::move(effects)};
}

// Moves an assigned task to a named idle worker. All checks are made by reassign_task; this method
// turns the result into claim and status writes and one injection that carries the new assignment
// text.
std::expected<DriveOutcome<ReassignOutcome>, std::string> drive_reassign_task(RunRuntime& runtime,
                                                                              std::string_view label,
                                                                              std::string_view target,
                                                                              std::int64_t now_ms) {
    auto outcome = runtime.coordinator.reassign_task(label, target, now_ms);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // This reference points into outcome, so whatever is needed from it must be copied into
    // effects before outcome is moved into the result at the end.
    Assignment const& a = outcome->assignment;
    TaskState const* task = runtime.coordinator.task(a.task);
    DriveEffects effects;
    effects.db_ops.emplace_back(SyncBoard{});
    // The release is listed before the replacement. It names only the task, so in the opposite
    // order it would also cover the claims just written for the new worker.
    if (!outcome->released.empty()) effects.db_ops.emplace_back(ReleaseClaims{a.task});
    // The claims carry the generation of the new assignment. If the task lookup gave null, the
    // file list is empty.
    effects.db_ops.emplace_back(
        ReplaceClaims{a.task, std::string(target), task ? task->files : std::vector<std::string>{}, a.generation});
    effects.db_ops.emplace_back(UpdateMemberStatus{std::string(target), "working", false});
    Json payload = Json::object();
    payload["task"] = a.task;
    payload["previousSessionId"] = optional_label(outcome->previous);
    append_event(effects, "task_reassigned", std::string(target), payload);
    effects.injections.push_back({a.session_id, a.text, "assignment"});
    push_digest(runtime, effects, now_ms);
    effects.changed = true;
    return DriveOutcome<ReassignOutcome>{std::move(*outcome), std::move(effects)};
}

// A worker's crash returns its task and lets the run go on with new assignments and a digest. A
// lead's crash pauses the board and marks the run interrupted, and neither of those is pushed.
DriveEffects drive_member_crashed(RunRuntime& runtime, std::string_view session_id, std::int64_t now_ms) {
    DriveEffects effects;
    TeamCoordinator& board = runtime.coordinator;
    MemberState const* member = board.member(session_id);
    // A late crash report must not turn a closed member into a crashed one.
    if (!member || member->status == MemberStatus::Closed) return effects;
    bool const lead = member->role == MemberRole::Lead;
    std::string const session(session_id);
    runtime.last_text.erase(session);
    runtime.control.mark_member_finished(session);
    StopOutcome const outcome = board.on_member_crashed(session);
    effects.db_ops.emplace_back(SyncBoard{});
    append_releases(effects, outcome.released);
    effects.db_ops.emplace_back(UpdateMemberStatus{session, "crashed", true});
    append_event(effects, "member_crashed", session, Json{{"returnedTask", optional_label(outcome.task)}});
    if (!lead) {
        push_assignments(runtime, effects, now_ms);
        push_digest(runtime, effects, now_ms);
    } else {
        board.paused = true;
        // The phase becomes Failed only while the cancellation state is Active; in any other state
        // the phase already set is kept.
        if (runtime.control.cancellation == CancellationState::Active) runtime.control.phase = RuntimePhase::Failed;
        effects.db_ops.emplace_back(UpdateRunStatus{"interrupted"});
        append_event(effects, "lead_crashed_automation_stopped", session, Json::object());
    }
    effects.changed = true;
    return effects;
}

// Puts a worker back in service after a restart. A rebuilt crashed worker becomes idle and can get
// new work, a worker without a task just has its return recorded, and a worker with a task is told
// to continue it if the budget allows.
DriveEffects drive_member_resumed(RunRuntime& runtime, std::string_view session_id, bool rebuilt,
                                  std::int64_t now_ms) {
    DriveEffects effects;
    TeamCoordinator& board = runtime.coordinator;
    MemberState* member = board.member_mut(session_id);
    // A crashed worker comes back only through a rebuild: with rebuilt false it stays crashed and
    // the effects are empty.
    if (!member || member->status == MemberStatus::Closed || member->role == MemberRole::Lead ||
        (member->status == MemberStatus::Crashed && !rebuilt)) {
        return effects;
    }
    std::string const session(session_id);
    member->last_activity_ms = now_ms;
    std::string_view const kind = rebuilt ? "member_rebuilt" : "member_resumed";
    effects.changed = true;
    // The crash already took the task away through stop_member, so there is nothing to recap. The
    // worker starts idle, the event says task null, and new work comes through push_assignments.
    if (member->status == MemberStatus::Crashed) {
        member->status = MemberStatus::Idle;
        effects.db_ops.emplace_back(UpdateMemberStatus{session, "idle", false});
        effects.db_ops.emplace_back(InsertEvent{"{\"task\":null,\"revived\":true}", session, std::string(kind)});
        push_assignments(runtime, effects, now_ms);
        push_digest(runtime, effects, now_ms);
        return effects;
    }
    if (!member->current_task) {
        // Only Spawning turns into Idle. A draining worker without a task keeps its status, since
        // Idle would make it available for work again.
        if (member->status == MemberStatus::Spawning) {
            member->status = MemberStatus::Idle;
            effects.db_ops.emplace_back(UpdateMemberStatus{session, "idle", false});
        }
        effects.db_ops.emplace_back(InsertEvent{"{\"task\":null}", session, std::string(kind)});
        return effects;
    }
    std::string const label = *member->current_task;
    TaskState const* task = board.task(label);
    // The worker names a task the board does not have. Its status is left alone and the mismatch
    // is recorded as an event; changed is already true at this point.
    if (!task) {
        append_event(effects, "recovery_inconsistent_assignment", session, Json{{"task", label}});
        return effects;
    }
    // A draining worker may go on with its current task but must stay Draining, because Working
    // would undo the drain.
    if (member->status != MemberStatus::Draining) {
        member->status = MemberStatus::Working;
        effects.db_ops.emplace_back(UpdateMemberStatus{session, "working", false});
    }
    Json payload = Json::object();
    payload["task"] = label;
    payload["rebuilt"] = rebuilt;
    append_event(effects, kind, session, payload);
    // The cancellation state is tested first, so a run that is no longer Active spends no budget,
    // and a message number is taken only when the message will be built. If either test fails, the
    // task stays with the worker and the event records that the recap was not sent.
    if (runtime.control.cancellation == CancellationState::Active && board.try_budget(now_ms)) {
        std::uint64_t const seq = take_message_seq(board);
        effects.injections.push_back({session, recovery_prompt(seq, rebuilt, *task), "recovery"});
    } else {
        append_event(effects, "recovery_recap_deferred", session, Json{{"task", label}});
    }
    return effects;
}

// Pauses the board once. If it is already paused, nothing is written, so a repeated report adds no
// second event and a status such as "interrupted" from a lead crash is not replaced by
// "quota_paused".
DriveEffects drive_quota_exhausted(RunRuntime& runtime, std::string_view session_id) {
    DriveEffects effects;
    if (runtime.coordinator.paused) return effects;
    runtime.coordinator.paused = true;
    effects.db_ops.emplace_back(UpdateRunStatus{"quota_paused"});
    append_event(effects, "quota_paused", std::string(session_id), Json::object());
    effects.changed = true;
    return effects;
}

// Does nothing on a board that is not paused. The flag is cleared before assignments are pushed,
// so that they are worked out for a running board. The event names no session because it concerns
// the whole run.
DriveEffects drive_quota_resumed(RunRuntime& runtime, std::int64_t now_ms) {
    DriveEffects effects;
    if (!runtime.coordinator.paused) return effects;
    runtime.coordinator.paused = false;
    effects.db_ops.emplace_back(UpdateRunStatus{"running"});
    append_event(effects, "quota_resumed", std::nullopt, Json::object());
    push_assignments(runtime, effects, now_ms);
    push_digest(runtime, effects, now_ms);
    effects.changed = true;
    return effects;
}

DriveEffects drive_wave_blocked(RunRuntime& runtime, std::uint64_t wave, std::string_view reason) {
    DriveEffects effects;
    // A report about a wave that is no longer current is dropped: if wave 2 is reported while wave
    // 3 is current, the board is not paused.
    if (runtime.coordinator.current_wave() != wave) return effects;
    runtime.coordinator.paused = true;
    Json payload = Json::object();
    payload["wave"] = wave;
    payload["reason"] = reason;
    append_event(effects, "wave_blocked", std::nullopt, payload);
    effects.changed = true;
    return effects;
}

// Undoes an assignment whose message did not reach its worker. The session is marked finished in
// the run control in every case; the database effects follow only if the task was still waiting on
// this session.
DriveEffects drive_assignment_delivery_failed(RunRuntime& runtime, std::string_view session_id,
                                              std::string_view task_label, std::string_view reason) {
    DriveEffects effects;
    std::string const session(session_id);
    runtime.control.mark_root_finished(session);
    // Whether the assignment is still undelivered is judged from the task
    // itself: a rolled-back task that claims no files releases no claims but
    // was rolled back all the same.
    TaskState const* task = runtime.coordinator.task(task_label);
    // This has to be read before the rollback, which changes the very state it looks at. Both the
    // session and the status must match: if T2 has since moved to another worker, the late failure
    // must not release that worker's claims or set this session idle.
    bool const undelivered = task && task->assigned == session_id && task->status == TaskStatus::Assigned;
    runtime.coordinator.rollback_failed_assignment(task_label, session_id);
    if (!undelivered) return effects;
    effects.db_ops.emplace_back(ReleaseClaims{std::string(task_label)});
    effects.db_ops.emplace_back(UpdateMemberStatus{session, "idle", false});
    effects.db_ops.emplace_back(SyncBoard{});
    Json payload = Json::object();
    payload["task"] = task_label;
    payload["reason"] = reason;
    append_event(effects, "assignment_delivery_rolled_back", session, payload);
    effects.changed = true;
    return effects;
}

}  // namespace ravel::team
