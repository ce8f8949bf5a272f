/*
 * Turns a batch of requested Team effects into table writes, prompts to member sessions, and
 * events and state pushed to the shell. A batch enters apply_effects, which settles wave admission
 * and verification first and merges their outcome into the same batch, then runs the table writes,
 * then delivers the prompts one by one. Failed deliveries report back to the run's board, and the
 * effects this yields go through apply_effects again once the whole prompt list has been tried.
 * Run state is reached through the registry's with_run or a snapshot, so a run that has gone ends
 * or skips the affected steps.
 */
#include "team/effects/team_effects.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "json/json.h"
#include "platform/shell.h"
#include "session/lock_ranks.h"
#include "shell/command_registry.h"
#include "storage/team_events.h"
#include "storage/team_rows.h"
#include "storage/team_tasks.h"
#include "storage/team_verification.h"
#include "team/effects/team_admissions.h"
#include "team/effects/team_prompt_guards.h"
#include "team/effects/team_run_wave.h"
#include "team/effects/team_services.h"
#include "team/team_clock.h"
#include "team/team_registry.h"

namespace ravel::team_effects {

namespace {

// Bounds just the wait for the handle registry lock. The send has its own limit, counted from
// after the lock is obtained, so one prompt can spend about 5 + 15 = 20 seconds in
// inject_with_prompt_guard.
constexpr auto kProcessRegistryWait = std::chrono::seconds(5);
constexpr auto kDispatchWait = std::chrono::seconds(15);

// Wave numbers are unsigned in memory and signed in storage. Clamping keeps a huge value from
// turning negative: 2^63 becomes 9223372036854775807, while ordinary values pass unchanged.
std::int64_t capped_wave(std::uint64_t wave) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(wave, std::numeric_limits<std::int64_t>::max()));
}

// The test subtracts instead of adding, so it cannot wrap itself. With a = max - 1 and b = 3, a is
// greater than max - 3 and the result is max, where a plain sum would wrap to 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool has_sync_board(team::DriveEffects const& effects) {
    return std::any_of(effects.db_ops.begin(), effects.db_ops.end(),
                       [](team::DbOp const& op) { return std::holds_alternative<team::SyncBoard>(op); });
}

// Leaves out the changed flag on purpose of its single use: follow-ups that carry nothing but
// changed need no second pass, because they come from a delivery, and a batch with prompts pushes
// its state at the end anyway.
bool worth_applying(team::DriveEffects const& effects) {
    return !effects.injections.empty() || !effects.db_ops.empty() || effects.admit_wave || effects.verify_wave;
}

// Everything one call works with.
struct Call {
    // Holds references only, so a Call must not outlive the apply_effects frame that builds it.
    // That function checks the state, database and registry for null first, and the helpers rely
    // on this.
    CommandContext const& app;
    std::string const& run_id;
    AppState& state;
    Database& db;
    TeamRegistry& teams;
};

void emit_state(Call const& call, team::TeamSnapshot const& snapshot) {
    (void)call.app.shell.try_emit("team:state", team::team_snapshot_json(snapshot));
}

// Writes the board rows ahead of an admission step when the batch asks for a sync. The SyncBoard
// operation stays in the list, so the board is written again later from the snapshot taken after
// the admissions.
void sync_before_admission(Call const& call, team::DriveEffects const& effects, std::int64_t now) {
    if (!has_sync_board(effects)) return;
    if (auto snap = call.teams.snapshot(call.run_id)) sync_board_to_db(call.db, call.run_id, *snap, now);
}

void apply_db_op(Call const& call, team::DbOp const& op, std::optional<team::TeamSnapshot> const& snapshot,
                 std::int64_t now) {
    // The branches form a compile-time chain without a final else: a new DbOp alternative compiles
    // without a branch here and is then silently ignored.
    std::visit(
        [&](auto const& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, team::SyncBoard>) {
                // The snapshot is shared by the whole list of writes and is empty when the run has
                // gone, in which case the board rows are left as they are.
                if (snapshot) sync_board_to_db(call.db, call.run_id, *snapshot, now);
            } else if constexpr (std::is_same_v<T, team::ReleaseClaims>) {
                (void)storage::release_team_claims_for_task(call.db, call.run_id + ":" + o.task, now);
            } else if constexpr (std::is_same_v<T, team::ReplaceClaims>) {
                // Claims are keyed by run and task together, so run "r1" and task "t2" give
                // "r1:t2". The release paths build the same key; a change of format has to be made
                // in all of them. A failure is logged and the remaining operations still run.
                if (auto done = storage::replace_team_claims(call.db, call.run_id, call.run_id + ":" + o.task,
                                                             o.session_id, o.generation, o.globs, now);
                    !done)
                    spdlog::warn("[team {}] could not fence claims for {} generation {}: {}", call.run_id, o.task,
                                 o.generation, done.error().message());
            } else if constexpr (std::is_same_v<T, team::UpdateMemberStatus>) {
                (void)storage::update_team_member_status_by_session(
                    call.db, call.run_id, o.session_id, o.status,
                    o.stamp_closed ? std::optional<std::int64_t>(now) : std::nullopt);
            } else if constexpr (std::is_same_v<T, team::UpdateRunStatus>) {
                (void)storage::update_team_run_status(call.db, call.run_id, o.status, std::nullopt);
            } else if constexpr (std::is_same_v<T, team::InsertEvent>) {
                write_and_emit_team_event(call.app, call.db, call.run_id, now, o.kind, o.actor, o.payload);
            } else if constexpr (std::is_same_v<T, team::CompleteVerification>) {
                std::int64_t const wave = capped_wave(o.wave);
                auto done = storage::complete_team_verification_job(call.db, o.fingerprint, call.run_id, wave, o.status,
                                                                    o.verdict_json, now);
                // A verdict that could not be stored stops the run from moving on: the coordinator
                // is paused, and the phase becomes Failed if the cancellation state is Active. In
                // any other cancellation state the phase keeps its value.
                if (!done) {
                    std::string const error = done.error().message();
                    spdlog::error("[team {}] verifier evidence was not durably owned: {}", call.run_id, error);
                    call.teams.with_run(call.run_id, [](team::RunRuntime& runtime) {
                        runtime.coordinator.paused = true;
                        if (runtime.control.cancellation == team::CancellationState::Active)
                            runtime.control.phase = team::RuntimePhase::Failed;
                    });
                    Json payload = Json::object();
                    // The event carries the wave as the board knows it, not the capped value used
                    // for the tables.
                    payload["wave"] = o.wave;
                    payload["fingerprint"] = o.fingerprint;
                    payload["error"] = error;
                    // The last argument is false, so this event is written to the table without
                    // being pushed to the shell.
                    write_and_emit_team_event(call.app, call.db, call.run_id, now, "verification_persistence_failed",
                                              std::nullopt, payload.dump(), false);
                    // Leaves before the cache write, so the cache does not receive a verdict whose
                    // job row could not be completed.
                    return;
                }
                storage::TeamVerificationCacheRow row{call.run_id, wave, o.fingerprint, o.status, o.verdict_json, now,
                                                      now};
                // The job row already holds the verdict at this point, so a failed cache write
                // costs no evidence and is logged as a warning without pausing the run.
                if (auto cached = storage::upsert_team_verification_cache(call.db, row); !cached)
                    spdlog::warn("[team {}] could not mirror verifier evidence: {}", call.run_id,
                                 cached.error().message());
            }
        },
        op);
}

// The verification job a verification prompt moves, when one is pending.
struct JobRef {
    // Copied out of the runtime, because deliver needs both values long after its with_run look-up
    // has returned, when the pending verification may have changed.
    std::string fingerprint;
    std::uint64_t wave = 0;
};

// Delivers one prompt: look-ups, locks and admission, send, settlement, then counters, event and
// feedback. The first failure is kept in error, and the later steps branch on it instead of
// returning early, so a refused admission is counted and reported just like a failed send.
void deliver(Call const& call, team::MessagingPortKind port, team::Injection const& injection,
             team::DriveEffects& follow_ups) {
    std::string const& s = injection.session_id;
    std::string const& k = injection.kind;
    // Look-ups.
    std::optional<std::string> assigned_task;
    std::optional<JobRef> job;
    // Both look-ups run before the attempt, so a failure is later charged to the task or job that
    // was current when delivery began. When the run has gone, both stay empty and the matching
    // feedback is skipped.
    call.teams.with_run(call.run_id, [&](team::RunRuntime& runtime) {
        if (k == "assignment") {
            if (auto const* member = runtime.coordinator.member(s)) assigned_task = member->current_task;
        } else if ((k == "verification" || k == "verification_reask") && runtime.pending_verification) {
            job = JobRef{runtime.pending_verification->fingerprint, runtime.pending_verification->wave};
        }
    });

    std::optional<std::string> error;
    std::optional<TeamTurnAdmission> admission;
    // Prompt lock, dispatch lock, admission, in the order a prompt takes them.
    session::LockRankScope message_rank(session::LockRank::MessageLock);
    // The guards start empty and are declared outside the branch, so that the locks taken inside
    // it stay held through the send and the settlement below.
    HandoffMutex::Guard prompt_guard;
    session::LockRankScope dispatch_rank(session::LockRank::TeamTurnDispatch);
    HandoffMutex::Guard dispatch_guard;
    session::LockRankScope admission_rank(session::LockRank::TeamAdmission);
    // The prompt guard can fail, and then neither the dispatch lock nor the admission is
    // attempted. The turn is admitted with both locks held, and they are kept until the send is
    // settled.
    if (auto guard = acquire_team_member_prompt_guard(call.state, s); !guard) {
        error = guard.error();
    } else {
        prompt_guard = std::move(*guard);
        dispatch_guard = call.teams.lock_turn_dispatch(call.run_id);
        auto admitted = require_team_admission(call.teams.admit_member_turn(call.db, s, k), call.run_id);
        if (!admitted)
            error = admitted.error();
        else
            admission = std::move(*admitted);
    }
    // Send.
    auto const started = std::chrono::steady_clock::now();
    if (!error) {
        // This port has no sender: a run set to it gets an error for each prompt, and the turn
        // admitted above is rolled back like after any other failed send.
        if (port == team::MessagingPortKind::McpBus) {
            error = "Team MCP bus is reserved but not configured; use injected_turns";
        } else if (auto sent = inject_with_prompt_guard(call.state, s, injection.text); !sent) {
            error = std::move(sent.error());
        }
    }
    // Latency.
    auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Covers the send alone, including its wait for the handle registry. Waiting for the prompt
    // and dispatch locks is not counted, and a prompt refused before the send adds about 0 ms.
    std::uint64_t const latency = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
    // Settle the admission and the job.
    if (error && admission) {
        // Reached when the turn was admitted but the prompt did not go out; without this the
        // reservation would remain for a turn that never started. A refused admission leaves
        // nothing to release here.
        if (auto released = call.teams.release_member_turn_reservation(call.db, *admission, s); !released)
            spdlog::error("[team {}] could not roll back turn {}: {}", call.run_id, admission->turn_id,
                          released.error());
    }
    // Does not depend on the turn admission: the job was looked up earlier, so its reservation is
    // released even when the guard or the admission failed.
    if (error && job) {
        (void)storage::release_team_verification_reservation(call.db, job->fingerprint, call.run_id,
                                                             capped_wave(job->wave));
    } else if (!error && job) {
        // The job is marked after the send succeeded, so it does not count as dispatched while the
        // prompt could still fail. If marking fails, the prompt is already out; the error is
        // logged and the delivery still counts as a success.
        if (auto marked = storage::mark_team_verification_dispatched(call.db, job->fingerprint, call.run_id,
                                                                     capped_wave(job->wave), team::now_ms());
            !marked) {
            spdlog::error("[team {}] could not mark verifier {} running: {}", call.run_id, job->fingerprint,
                          marked.error().message());
        } else if (k == "verification") {
            // A "verification_reask" marks the job too but is not counted as a run, since it asks
            // again about the same job. The metrics are refreshed only after the count was stored.
            if (auto counted = storage::record_team_verification_metric(call.db, call.run_id, "run", team::now_ms());
                !counted)
                spdlog::warn("[team {}] could not count verifier dispatch: {}", call.run_id,
                             counted.error().message());
            else if (auto refreshed = call.teams.refresh_observability(call.db, call.run_id); !refreshed)
                spdlog::warn("[team {}] could not refresh verifier metrics: {}", call.run_id, refreshed.error());
        }
    }
    // Release the dispatch lock, then the prompt lock.
    admission_rank.release();
    // Unlocked by hand in reverse order of taking, each lock before its rank. The counters, the
    // event and the rollback below therefore run without the prompt and dispatch locks.
    dispatch_guard.unlock();
    dispatch_rank.release();
    prompt_guard.unlock();
    message_rank.release();
    // Counters.
    call.teams.with_run(call.run_id, [&](team::RunRuntime& runtime) {
        // Each call adds one attempt and either one failure or one success, so attempts equal
        // their sum until a counter saturates. The latency total includes failed deliveries as
        // well.
        auto& board = runtime.coordinator;
        board.delivery_attempts = saturating_add(board.delivery_attempts, 1);
        if (error)
            board.delivery_failures = saturating_add(board.delivery_failures, 1);
        else
            board.delivery_successes = saturating_add(board.delivery_successes, 1);
        board.delivery_latency_total_ms = saturating_add(board.delivery_latency_total_ms, latency);
    });
    // Event.
    std::string const port_name = port == team::MessagingPortKind::McpBus ? "mcp_bus" : "injected_turns";
    Json payload = Json::object();
    payload["kind"] = k;
    payload["port"] = port_name;
    payload["latencyMs"] = latency;
    // The size of the text in bytes, which is larger than the number of characters when the prompt
    // holds non-ASCII text.
    payload["bytes"] = injection.text.size();
    if (error) payload["error"] = *error;
    write_and_emit_team_event(call.app, call.db, call.run_id, team::now_ms(),
                              error ? "injection_failed" : "injection_delivered", s, payload.dump());
    if (!error) return;
    // Feedback of a failed delivery.
    spdlog::warn("[team {}] {} {} delivery to {} failed: {}", call.run_id, k, port_name, s, *error);
    if (assigned_task) rollback_failed_assignment_delivery(call.app, call.run_id, s, *assigned_task, *error);
    if (job)
        call.teams.with_run(call.run_id, [&](team::RunRuntime& runtime) {
            // Collected rather than applied here, so the remaining prompts of the batch are tried
            // before the board's reaction to this failure is carried out.
            follow_ups.merge(team::drive_verification_delivery_failed(runtime, job->wave, *error));
        });
    if (k == "digest") {
        std::vector<std::string> lines;
        // Recovers the digest's entries from its text so that they can go out in a later digest.
        // The search starts at the first newline, which drops the heading. For "Digest\nA
        // done\nDecide: next", start is 6 and end is 13, giving "A done"; the last line is dropped
        // by its prefix, and one entry is requeued. An entry that itself began with "Decide:"
        // would be lost.
        std::size_t start = injection.text.find('\n');
        while (start != std::string::npos) {
            std::size_t const end = injection.text.find('\n', start + 1);
            std::string line = injection.text.substr(start + 1, end == std::string::npos ? std::string::npos
                                                                                          : end - start - 1);
            if (!line.starts_with("Decide:")) lines.push_back(std::move(line));
            start = end;
        }
        if (!lines.empty())
            call.teams.with_run(call.run_id,
                                [&](team::RunRuntime& runtime) { runtime.requeue_digest(std::move(lines)); });
    }
}

// Feeds an admission outcome back to the board; false when the run has gone.
bool feed_back(Call const& call, team::DriveEffects& effects,
               std::function<team::DriveEffects(team::RunRuntime&)> const& drive) {
    // Filled inside with_run and merged after it returns. The merged effects join the batch being
    // applied, so the later steps of the same apply_effects call handle them.
    team::DriveEffects more;
    if (!call.teams.with_run(call.run_id, [&](team::RunRuntime& runtime) { more = drive(runtime); })) return false;
    effects.merge(std::move(more));
    return true;
}

}  // namespace

// Recording is best effort: the result of the insert is dropped, and the event is pushed to the
// shell regardless unless emit is false.
void write_and_emit_team_event(CommandContext const& app, Database& db, std::string const& run_id, std::int64_t ts,
                               std::string const& kind, std::optional<std::string> const& actor,
                               std::string const& payload, bool emit) {
    // A view into actor, valid here because the caller's string outlives the insert.
    std::optional<std::string_view> actor_view;
    if (actor) actor_view = *actor;
    (void)storage::insert_team_event(db, team::new_id("te"), run_id, ts, kind, actor_view, payload);
    if (!emit) return;
    Json event = Json::object();
    event["runId"] = run_id;
    event["ts"] = ts;
    event["kind"] = kind;
    event["actorSessionId"] = actor ? Json(*actor) : Json(nullptr);
    // Sent as the string it was given, not as a nested object, so a receiver has to parse the
    // payload separately.
    event["payload"] = payload;
    (void)app.shell.try_emit("team:event", event);
}

std::expected<void, std::string> inject_with_prompt_guard(AppState& state, std::string const& session_id,
                                                          std::string const& text) {
    // The registry stays locked until the send returns, because the iterator and the handle it
    // leads to are used throughout. Callers needing the registry meanwhile have to wait, here for
    // up to kProcessRegistryWait.
    session::LockRankScope handles_rank(session::LockRank::LiveHandles);
    auto handles = state.process_handles.lock_until(std::chrono::steady_clock::now() + kProcessRegistryWait);
    if (!handles) return std::unexpected(fmt::format("Timed out opening Team process registry for {}", session_id));
    auto it = handles->find(session_id);
    // An entry with a null handle counts as no process, which also protects the call through it
    // below.
    if (it == handles->end() || !it->second)
        return std::unexpected(fmt::format("no live process for session {}", session_id));
    auto const deadline = std::chrono::steady_clock::now() + kDispatchWait;
    auto sent = it->second->send_user_message_before_deadline(text, deadline);
    if (sent) return {};
    // The timeout is inferred from the clock, not from the error: any failure that returns at or
    // after the deadline is reported as a timeout, and its own message is dropped.
    if (std::chrono::steady_clock::now() >= deadline)
        return std::unexpected(fmt::format("Team prompt dispatch to {} timed out", session_id));
    return std::unexpected(sent.error().message());
}

void apply_effects(CommandContext const& app, std::string const& run_id, team::DriveEffects effects) {
    // Nothing to do.
    if (effects.injections.empty() && effects.db_ops.empty() && !effects.changed && !effects.admit_wave &&
        !effects.verify_wave)
        return;
    // Set-up.
    auto state = app.shell.state<AppState>();
    auto teams = app.shell.state<TeamRegistry>();
    if (!state || !teams || !state->db) return;
    Call const call{app, run_id, *state, *state->db, *teams};
    // One timestamp for the batch's table writes and the events among them. Later steps read the
    // clock again, since admissions and sends can take seconds.
    std::int64_t const now = team::now_ms();

    // Wave admission.
    if (auto wave = std::exchange(effects.admit_wave, std::nullopt)) {
        // Taking the wave out with exchange clears the request first, so merging the outcome
        // cannot run into the old one. Waves count from zero and are logged from one: wave 0
        // appears as "wave 1".
        sync_before_admission(call, effects, now);
        auto admitted = admit_team_wave(app, run_id, *wave);
        bool live = false;
        if (admitted) {
            live = feed_back(call, effects, [&](team::RunRuntime& runtime) {
                return team::drive_wave_admitted(runtime, *wave, team::now_ms());
            });
        } else {
            spdlog::warn("[team {}] wave {} blocked: {}", run_id, *wave + 1, admitted.error());
            live = feed_back(call, effects, [&](team::RunRuntime& runtime) {
                return team::drive_wave_blocked(runtime, *wave, admitted.error());
            });
        }
        // The run disappeared during admission, so the rest of the batch, its writes and prompts
        // included, is dropped.
        if (!live) return;
    }
    // Wave verification.
    if (auto wave = std::exchange(effects.verify_wave, std::nullopt)) {
        sync_before_admission(call, effects, now);
        auto admitted = admit_team_verification(app, run_id, *wave);
        if (admitted) {
            // A successful admission returns its effects directly, so no drive call is needed
            // here; a refusal has to be fed back to the board to obtain them.
            effects.merge(std::move(*admitted));
        } else {
            spdlog::warn("[team {}] verification for wave {} blocked: {}", run_id, *wave + 1, admitted.error());
            if (!feed_back(call, effects, [&](team::RunRuntime& runtime) {
                    return team::drive_verification_blocked(runtime, *wave, admitted.error());
                }))
                return;
        }
    }
    // Read after both admissions, because they may have added prompts to the batch.
    bool const had_prompts = !effects.injections.empty();
    // Taken after the admission outcomes reached the board, so that the sync writes include them.
    auto const snapshot = teams->snapshot(run_id);
    // Table writes, in order.
    for (auto const& op : effects.db_ops) apply_db_op(call, op, snapshot, now);
    // Economics.
    if (auto refreshed = teams->refresh_economics(*state->db, run_id); !refreshed)
        spdlog::warn("[team {}] could not refresh P2 economics: {}", run_id, refreshed.error());
    // Prompts.
    team::MessagingPortKind port = team::MessagingPortKind::InjectedTurns;
    // If the run has gone, the port stays at injected turns.
    teams->with_run(run_id, [&](team::RunRuntime& runtime) { port = runtime.messaging_port; });
    // Shared by the deliveries below and applied in a nested apply_effects call after the last
    // one. The nesting ends with the first pass whose deliveries leave nothing worth applying.
    team::DriveEffects follow_ups;
    for (auto const& injection : effects.injections) deliver(call, port, injection, follow_ups);
    // Follow-ups of failed deliveries.
    if (worth_applying(follow_ups)) apply_effects(app, run_id, std::move(follow_ups));
    // Final push.
    if (effects.changed || had_prompts) {
        // A fresh snapshot, because the deliveries changed the counters and the follow-ups may
        // have changed the board since the earlier one.
        if (auto final_snapshot = teams->snapshot(run_id)) {
            persist_runtime_usage(*state->db, run_id, *final_snapshot, team::now_ms());
            emit_state(call, *final_snapshot);
        }
    }
}

// Undoes an assignment whose prompt did not reach the member. The board is changed first under
// with_run, then the tables are brought in line with it, and the event comes last.
void rollback_failed_assignment_delivery(CommandContext const& app, std::string const& run_id,
                                         std::string const& session_id, std::string const& task_id,
                                         std::string const& reason) {
    auto state = app.shell.state<AppState>();
    auto teams = app.shell.state<TeamRegistry>();
    if (!state || !teams || !state->db) return;
    team::DriveEffects outcome;
    if (!teams->with_run(run_id, [&](team::RunRuntime& runtime) {
            outcome = team::drive_assignment_delivery_failed(runtime, session_id, task_id, reason);
        }))
        return;
    // The outcome's operations are used as a sign that the board did roll something back; they are
    // not executed. The writes below are spelled out instead, and without that sign the claims and
    // the member status stay untouched.
    if (outcome.db_ops.empty()) return;
    std::int64_t const now = team::now_ms();
    (void)storage::release_team_claims_for_task(*state->db, run_id + ":" + task_id, now);
    (void)storage::update_team_member_status_by_session(*state->db, run_id, session_id, "idle", std::nullopt);
    // The snapshot is taken after the rollback, so the board rows and the pushed state show the
    // task as the board now has it.
    if (auto snapshot = teams->snapshot(run_id)) {
        sync_board_to_db(*state->db, run_id, *snapshot, now);
        (void)app.shell.try_emit("team:state", team::team_snapshot_json(*snapshot));
    }
    Json payload = Json::object();
    payload["task"] = task_id;
    payload["reason"] = reason;
    write_and_emit_team_event(app, *state->db, run_id, now, "assignment_delivery_rolled_back", session_id,
                              payload.dump());
}

}  // namespace ravel::team_effects
