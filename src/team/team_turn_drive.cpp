// The turn-end drive: a member's last text read for a report, a plan or a
// verdict, its queued ownership notes sent, new work handed out.
#include <algorithm>
#include <cctype>

#include "core/text.h"
#include "json/json.h"
#include "team/team_drive_support.h"
#include "team/team_drives.h"

namespace ravel::team {
namespace {

// The display name in lower case: "awaitingverification", "inprogress", ...
std::string report_status_word(TaskStatus status) {
    return to_lower_ascii(task_status_display(status));
}

}  // namespace

// Routes the member's last text by role: a worker's is read as a report, any other role's as a
// verdict while a verification is pending, and otherwise as a plan. Held notes, new assignments
// and the digest follow in that order, whether or not there was text. A session the board does not
// know gives back untouched effects, with nothing marked finished.
DriveEffects drive_turn_complete(RunRuntime& runtime, std::string_view session_id, std::int64_t now_ms) {
    DriveEffects effects;
    TeamCoordinator& board = runtime.coordinator;
    MemberState* member = board.member_mut(session_id);
    if (!member) return effects;
    std::string const session(session_id);
    runtime.control.mark_root_finished(session);
    member->last_activity_ms = now_ms;
    // Copied out here, so nothing after the calls into the board reads through the member pointer.
    MemberRole const role = member->role;

    bool notify_lead = false;
    // Extracting removes the entry, so one text cannot be read again at a later turn end. The node
    // keeps the string alive for the reference taken below.
    auto text = runtime.last_text.extract(session);
    if (text) {
        std::string const& said = text.mapped();
        if (role == MemberRole::Worker) {
            auto outcome = board.on_worker_report(session, parse_team_report(said), now_ms);
            switch (outcome.kind) {
                case ReportOutcome::Kind::Handled: {
                    effects.db_ops.emplace_back(SyncBoard{});
                    for (auto const& claim : outcome.effect.released) {
                        DbOp release = ReleaseClaims{claim.task_id};
                        // One report may release several claims of the same task. Claims of tasks
                        // 1, 1 and 2 leave two release operations, since an equal one already in
                        // the list is not added again.
                        if (std::find(effects.db_ops.begin(), effects.db_ops.end(), release) == effects.db_ops.end()) {
                            effects.db_ops.push_back(std::move(release));
                        }
                    }
                    Json payload = Json::object();
                    payload["task"] = outcome.effect.task ? Json(*outcome.effect.task) : Json(nullptr);
                    payload["status"] =
                        outcome.effect.new_status ? Json(report_status_word(*outcome.effect.new_status)) : Json(nullptr);
                    append_event(effects, "report_received", session, payload);
                    // Kept until the end of the function, so the digest is pushed after the new
                    // assignments.
                    notify_lead = outcome.effect.notify_lead;
                    break;
                }
                // The board's question goes back to the same session. Unlike a handled report,
                // this adds no board sync.
                case ReportOutcome::Kind::Reask:
                    append_event(effects, "report_reask", session, Json::object());
                    effects.injections.push_back({session, std::move(outcome.text), "reask"});
                    break;
                case ReportOutcome::Kind::Uncoordinated:
                    effects.db_ops.emplace_back(SyncBoard{});
                    append_event(effects, "uncoordinated", session, Json::object());
                    break;
                case ReportOutcome::Kind::Ignored: break;
            }
        } else if (runtime.pending_verification) {
            // A copy, because both paths below can change the stored request: an accepted verdict
            // resets it, and a failed parse may set its reasked flag.
            PendingVerification const pending = *runtime.pending_verification;
            auto verdict = parse_team_verification(said);
            if (verdict) {
                effects.merge(drive_verification_result(runtime, *verdict, false, now_ms));
            } else {
                DriveEffects failure = verification_parse_failure(
                    runtime, {pending.fingerprint, pending.wave, pending.reasked}, std::move(verdict.error()), now_ms);
                // The failure path records its event under the lead's session id. The event is
                // given to the session whose text was parsed instead, and the loop can stop at the
                // first hit because that path appends a single event.
                for (auto& op : failure.db_ops) {
                    if (auto* event = std::get_if<InsertEvent>(&op)) {
                        event->actor = session;
                        break;
                    }
                }
                effects.merge(std::move(failure));
            }
        } else {
            // Reached only with no verification pending, so an answer to a verification prompt is
            // never taken for a plan.
            auto outcome = board.on_lead_turn_text(said, now_ms);
            switch (outcome.kind) {
                case PlanOutcome::Kind::Ingested: {
                    effects.db_ops.emplace_back(SyncBoard{});
                    Json payload = Json::object();
                    payload["tasks"] = outcome.tasks;
                    payload["waves"] = outcome.waves;
                    append_event(effects, "plan_parsed", session, payload);
                    break;
                }
                case PlanOutcome::Kind::Reask:
                    append_event(effects, "plan_reask", session, Json::object());
                    effects.injections.push_back({session, std::move(outcome.text), "reask"});
                    break;
                // Recorded as an event with its reason; nothing is sent back to the session and no
                // board sync is queued.
                case PlanOutcome::Kind::Degraded:
                    append_event(effects, "degraded", session, Json{{"reason", outcome.text}});
                    break;
                case PlanOutcome::Kind::NoPlan: break;
            }
        }
    }

    auto notes = runtime.member_notes.extract(session);
    if (notes && !notes.mapped().empty()) {
        std::vector<std::string>& held = notes.mapped();
        // A tripped breaker is tested first, so no budget is asked for in that case. Either
        // refusal keeps the notes for a later turn end instead of dropping them.
        if (board.budget.breaker_tripped || !board.budget.try_consume(now_ms)) {
            auto& queued = runtime.member_notes[session];
            // Held notes go ahead of anything queued under the same session, which keeps their
            // order: held a, b and queued c are stored as a, b, c.
            held.insert(held.end(), std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
            queued = std::move(held);
        } else {
            // The number is taken after the budget has agreed, so notes that are held back use up
            // none. Three notes become one message and cost one budget request.
            std::uint64_t const seq = take_message_seq(board);
            append_event(effects, "ownership_correction", session, Json{{"notes", held.size()}});
            effects.injections.push_back(
                {session, team_message(seq, "conflict", join(held, "\n")), "ownership_correction"});
        }
    }

    // Comes after the text was applied to the board, so tasks opened by a report, plan or verdict
    // can go out in the same turn.
    push_assignments(runtime, effects, now_ms);
    if (notify_lead) push_digest(runtime, effects, now_ms);
    effects.changed = true;
    return effects;
}

// Decides between asking the lead once more and pausing the board. A first bad answer with budget
// left is asked again and marks the pending request; a second one arrives with reasked set and
// pauses.
DriveEffects verification_parse_failure(RunRuntime& runtime, ExpectedVerification const& expected,
                                        ParseFailure failure, std::int64_t now_ms) {
    DriveEffects effects;
    TeamCoordinator& board = runtime.coordinator;
    std::string const lead = board.lead_session_id;
    Json payload = Json::object();
    payload["wave"] = expected.wave;
    payload["reason"] = failure.reason();
    // The budget is asked last, so a failure that will pause anyway spends nothing.
    if (!expected.reasked && !board.budget.breaker_tripped && board.budget.try_consume(now_ms)) {
        // There may be no pending request: a verdict can also be matched against the verification
        // wave alone, and then there is no flag to set.
        if (runtime.pending_verification) runtime.pending_verification->reasked = true;
        std::uint64_t const seq = take_message_seq(board);
        effects.injections.push_back(
            {lead, build_verification_reask_message(seq, expected.wave, expected.fingerprint, failure),
             "verification_reask"});
        append_event(effects, "verification_reask", lead, payload);
    } else {
        // Pausing here leaves the pending request, the verification wave and the phase as they
        // were, unlike stop_verification.
        board.paused = true;
        append_event(effects, "verification_paused", lead, payload);
    }
    effects.changed = true;
    return effects;
}

}  // namespace ravel::team
