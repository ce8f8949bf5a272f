/*
 * Starts one agent session: it admits the request, prepares a workspace, stores the session
 * durably, launches the agent process and publishes the result. A single-use object carries the
 * run, and its members record what has been acquired so far, so each failure path can undo that
 * much. The lifecycle claims and the worktree guard are taken before the first change, and the
 * in-memory record and its database row exist before the process does. Managed starts, those with
 * an orchestration owner, add a reservation and a spawn claim and have their own rollback. The
 * last two functions start and stop a project's harvest watcher.
 */
#include "session/create_session.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/registry.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "core/text.h"
#include "core/time_format.h"
#include "platform/shell.h"
#include "project_context/session_runtime.h"
#include "recall/harvest_watcher.h"
#include "recall/llm_client.h"
#include "session/agent_teardown.h"
#include "session/initial_context.h"
#include "session/managed_spawn_publication.h"
#include "session/project_context_wiring.h"
#include "session/session_lifecycle.h"
#include "session/start_admission.h"
#include "session/start_rollback.h"
#include "session/workspace_preparation.h"
#include "settings/settings_store.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "storage/session_store.h"
#include "storage/team_rows.h"
#include "team/team_protocol.h"

namespace ravel::session {

namespace {

constexpr std::chrono::seconds kHarvestPollInterval{30};

/// The reply of a managed start whose agent process ended before it was
/// published (an ordinary one stays idle instead).
constexpr std::string_view kAgentExitedDuringStart =
    "The agent process exited while the session was starting; it was not published";

// One start: what it holds and what each failure undoes.
class SessionStart {
public:
    // Keeps references to all four arguments, so they must outlive the object; create_session
    // holds them for the whole of run().
    SessionStart(agents::AppHandle const& app, AppState& state, CreateSessionRequest const& request,
                 AdapterLookup const& adapters)
        : app_(app), state_(state), request_(request), adapters_(adapters) {}

    // Meant for one call per object: the steps move values into the members and leave claims and
    // guards there until the object is destroyed.
    std::expected<SessionInfo, std::string> run();

private:
    using Failure = std::unexpected<std::string>;

    // Reports under id_, which is empty until admit() has derived it, so the first report comes
    // from check_agent().
    void progress(unsigned percent, std::string_view stage) { emit_session_start_progress(app_, id_, percent, stage); }
    bool managed() const { return request_.orchestration_owner.has_value(); }
    // Moving out of an optional leaves it engaged with a moved-from value. The reset makes guard_
    // test as empty, so a later check cannot mistake the handed-over guard for one still held.
    std::optional<worktree::WorktreeLifecycleGuard> take_guard() {
        std::optional<worktree::WorktreeLifecycleGuard> handed = std::move(guard_);
        guard_.reset();
        return handed;
    }
    // Gives the worktree guard away, so guard_ is empty afterwards and nothing that needs it may
    // follow. The result counts as "worktree removed" in low_disk_failure(); the other callers
    // ignore it.
    bool cleanup_checkout() {
        return cleanup_failed_session_worktree(take_guard(), state_, request_.project_path, workspace_.worktree_path);
    }
    void clear_team_binding() {
        if (team_) state_.clear_team_worker_binding(id_);
    }
    // Used when a rollback stayed incomplete. After a complete one the claim is dropped while
    // still armed, so the two endings must not be swapped.
    void disarm_claim() {
        if (spawn_claim_) spawn_claim_->disarm();
    }
    // Built afresh at each use, because the retired source, the context lease and the reservation
    // are filled in at different stages of the run.
    ManagedSpawnUndo managed_undo() const {
        return ManagedSpawnUndo{id_,           request_.project_path, workspace_.worktree_path, source_,
                                retired_,      wiring_.lease_acquired, reservation_};
    }
    // Handed as a callback to the managed rollback and to managed publication. spawn_failure() and
    // the unmanaged low-disk path call the same function directly.
    static ProjectContextSpawnRollback project_context_rollback() { return rollback_project_context_spawn; }

    std::expected<void, std::string> admit();
    std::expected<void, std::string> check_agent();
    std::expected<void, std::string> prepare_workspace();
    std::expected<void, std::string> persist();
    // Undoes a failed persist() and returns the text for the caller. delete_row must be false when
    // this start did not insert the row, as with a recovery in place.
    std::string durable_failure(std::string message, bool delete_row, std::string_view delete_warning,
                                bool settle_reservation);
    agents::SessionConfig spawn_config(std::optional<std::string> workspace_instructions) const;
    std::string managed_claim_failure(std::string failure);
    std::string low_disk_failure(std::string admission_error);
    std::string spawn_failure(std::string error);
    std::expected<void, std::string> publish();

    agents::AppHandle const& app_;
    AppState& state_;
    CreateSessionRequest const& request_;
    AdapterLookup const& adapters_;

    std::string id_;
    // The session being recovered, if there is one. It may equal id_, which means recovery in
    // place: the existing row is reused instead of a new one being inserted.
    std::optional<std::string> source_;
    // Members are destroyed in reverse order of declaration, so at the end of a start the guard
    // goes before both lifecycle claims. Keep this order when adding fields.
    std::optional<SessionLifecycleClaim> claim_;
    std::optional<SessionLifecycleClaim> source_claim_;
    // Empty whenever the guard has been handed to a cleanup or given up during workspace
    // preparation; run() takes a new one before it stores anything.
    std::optional<worktree::WorktreeLifecycleGuard> guard_;
    std::optional<std::string> framed_context_;
    std::optional<OrchestrationManagedSessionPurpose> purpose_;
    std::optional<std::string> recovery_base_tree_;
    std::optional<TeamWorkerBinding> team_;
    EffectiveRuntime runtime_;
    std::shared_ptr<agents::AgentAdapter const> adapter_;
    std::string binary_;
    std::string name_;
    std::int32_t icon_index_ = 0;
    WorkspaceReview review_;
    PreparedWorkspace workspace_;
    // Tests as false for an ordinary start, which is how the failure paths choose between managed
    // and plain rollback.
    ManagedReservation reservation_;
    // Set by a successful ownership transfer in persist(). The rollbacks need it to deal with the
    // source session, so it must be kept until the start is over.
    std::optional<RetiredRecoverySource> retired_;
    SessionInfo info_;
    ProjectContextSpawnWiring wiring_;
    std::optional<OrchestrationAgentSessionSpawnClaim> spawn_claim_;
};

// Derives the identity and validates the context before taking any claim. The claims come next,
// then the worktree guard, and the remaining checks run while all of them are held.
std::expected<void, std::string> SessionStart::admit() {
    auto identity = derive_session_start_identity(request_);
    if (!identity) return Failure(std::move(identity.error()));
    id_ = std::move(identity->session_id);
    source_ = std::move(identity->recovery_source_id);

    auto framed = validated_initial_context(request_.initial_context, request_.isolation,
                                            request_.resume_cli_session_id, request_.resume_worktree_path,
                                            request_.resume_branch, source_);
    if (!framed) return Failure(std::move(framed.error()));
    framed_context_ = std::move(*framed);

    auto claim = claim_session_lifecycle(state_, id_);
    if (!claim) return Failure(std::move(claim.error()));
    claim_.emplace(std::move(*claim));
    // A recovery in place has one id for both roles, and the first claim covers it. With id "b"
    // and source "a" both are claimed; with "a" and "a" the second claim is skipped.
    if (source_ && *source_ != id_) {
        auto second = claim_session_lifecycle(state_, *source_);
        if (!second) return Failure(std::move(second.error()));
        source_claim_.emplace(std::move(*second));
    }

    auto guard = worktree::acquire_worktree_lifecycle_guard(state_);
    if (!guard) return Failure(std::move(guard.error()));
    guard_.emplace(std::move(*guard));

    // The later steps dereference state_.db without testing it again and rely on this check.
    if (!state_.db) return Failure(AppError::database("the database is unavailable").message());
    auto purpose = admit_orchestration(state_, id_, request_);
    if (!purpose) return Failure(std::move(purpose.error()));
    purpose_ = *purpose;
    recovery_base_tree_ = read_recovery_base_tree(*state_.db, source_);

    // The sessions lock is released at the end of this test, while the record is inserted much
    // later in run(). claim_ stays held over that gap.
    if (state_.sessions.lock()->contains(id_))
        return Failure(std::string("A session with the requested id already exists"));

    // A first disk check, before any workspace is prepared. final_disk_admission() repeats the
    // question just before the spawn, when preparation has already used its share.
    if (auto admitted = initial_disk_admission(request_, source_); !admitted)
        return Failure(std::move(admitted.error()));
    auto team = admit_team_worker(*state_.db, request_);
    if (!team) return Failure(std::move(team.error()));
    team_ = std::move(*team);
    auto runtime = resolve_effective_runtime(state_, request_);
    if (!runtime) return Failure(std::move(runtime.error()));
    runtime_ = std::move(*runtime);
    // An empty purpose means the start is not tied to orchestration, and the resolved runtime is
    // then accepted as it is.
    if (purpose_) {
        if (auto frozen = check_frozen_runtime(state_, request_, *purpose_, runtime_); !frozen)
            return Failure(std::move(frozen.error()));
    }
    return {};
}

std::expected<void, std::string> SessionStart::check_agent() {
    progress(5, "Checking agent");
    agents::AgentId const agent = request_.agent();
    spdlog::info("[create_session] received agent={} name={} project_path={} resume_cli_session_id={}",
                 agents::agent_id_debug_name(agent), optional_debug_form(request_.name),
                 debug_quote(request_.project_path), optional_debug_form(request_.resume_cli_session_id));
    // A lookup given by the caller replaces the registry completely: if it returns null the start
    // fails, with no second try in the registry.
    adapter_ = adapters_ ? adapters_(agent) : agents::registry::get(agent);
    if (!adapter_) return Failure(fmt::format("{} adapter not registered", agents::agent_id_debug_name(agent)));
    // Looked up before a checkout or a row exists, so a missing agent binary leaves none of those
    // to undo.
    auto binary = adapter_->detect_binary();
    if (!binary) return Failure(binary.error().message());
    binary_ = std::move(*binary);
    return {};
}

std::expected<void, std::string> SessionStart::prepare_workspace() {
    progress(25, "Preparing workspace");
    if (request_.name) {
        name_ = *request_.name;
        spdlog::info("[create_session] using provided name={}", debug_quote(name_));
    } else {
        std::size_t existing = 0;
        {
            auto sessions = state_.sessions.lock();
            // Each match adds one to the count. The new session is not in the map yet, so two
            // existing sessions of the project give the name "Session 3".
            for (auto const& [id, info] : *sessions) existing += info.project_path == request_.project_path;
        }
        name_ = fmt::format("Session {}", existing + 1);
        spdlog::info("[create_session] no name provided \u2014 derived={} existing_count={}", debug_quote(name_),
                     existing);
    }
    // The icon is cosmetic: a failed read gives index 0 and does not stop the start.
    icon_index_ = get_next_icon_index(*state_.db).value_or(0);

    auto review = review_workspace_request(*state_.db, request_, source_);
    if (!review) return Failure(std::move(review.error()));
    review_ = std::move(*review);

    WorkspaceInputs inputs{id_, name_, source_, recovery_base_tree_, review_};
    // The guard goes in as the member itself, not a copy, and run() checks afterwards whether it
    // is still there.
    auto prepared = prepare_session_workspace(state_, request_, inputs, guard_);
    if (!prepared) return Failure(std::move(prepared.error()));
    workspace_ = std::move(*prepared);
    return {};
}

// Works back from the in-memory record to the row, the checkout and then the reservation. The
// reservation comes last because its settlement follows the cleanup, and it can alter the message
// that is returned.
std::string SessionStart::durable_failure(std::string message, bool delete_row, std::string_view delete_warning,
                                          bool settle_reservation) {
    state_.sessions.lock()->erase(id_);
    if (delete_row) {
        // A failed delete is logged and the undo goes on, so the caller still gets the error that
        // began it.
        if (auto deleted = delete_session(*state_.db, id_); !deleted)
            spdlog::warn(fmt::runtime(delete_warning), deleted.error().message());
    }
    cleanup_checkout();
    if (!settle_reservation) return message;
    return settle_failed_managed_reservation_after_cleanup(state_, id_, std::move(message), reservation_);
}

// Writes the row and everything attached to it before the agent is launched. Which failures end
// the start depends on the kind of session: whatever recovery, isolation or orchestration relies
// on must be stored, while the open mark and resume details at the end just warn.
std::expected<void, std::string> SessionStart::persist() {
    Database& db = *state_.db;
    bool const in_place = source_ && *source_ == id_;
    bool const isolated = workspace_.isolation == "worktree";
    agents::AgentId const agent = request_.agent();

    Result<void> created;
    // In place there is nothing to insert, but the row must exist. A read error and an absent row
    // both end up in created, so one failure branch below serves all cases.
    if (in_place) {
        auto row = get_session_worktree_info(db, id_);
        if (!row) {
            created = std::unexpected(std::move(row.error()));
        } else if (!*row) {
            created = std::unexpected(AppError::database(fmt::format("Recovery target session {} was not found", id_)));
        }
    } else {
        created = insert_session(db, NewSession{id_, name_, request_.project_path, "starting",
                                                rfc3339_utc(info_.created_at), runtime_.model, icon_index_,
                                                std::string(agents::agent_id_text(agent))});
    }
    if (!created) {
        std::string const cause = created.error().message();
        spdlog::error("Failed to persist session to database: {}", cause);
        // A plain start in the project directory with an agent other than OpenCode goes on without
        // a row. The other kinds stop here, since later steps attach an owner, a checkout or a
        // configuration to that row.
        bool const fatal =
            agent == agents::AgentId::OpenCode || isolated || source_ || team_ || request_.orchestration_owner;
        if (fatal)
            return Failure(durable_failure(fmt::format("Could not durably create the session: {}", cause), false, {},
                                           true));
    }

    // The team case is tested first, so a team worker running on OpenCode gets its team binding
    // here and skips the strict configuration write.
    if (team_) {
        if (auto bound = storage::set_session_team(db, id_, team_->run_id, "worker"); !bound)
            return Failure(durable_failure(
                fmt::format("Could not durably bind the Team worker before spawn: {}", bound.error().message()), true,
                "Failed to remove Team worker after guard persistence error: {}", false));
    } else if (agent == agents::AgentId::OpenCode) {
        // On failure the row is deleted unless the recovery is in place; there the row belongs to
        // the recovered session and has to survive the failed start.
        if (auto stored = set_session_runtime_config_strict(db, id_, runtime_.model, runtime_.effort); !stored)
            return Failure(durable_failure(fmt::format("Could not durably save the OpenCode session configuration: {}",
                                                       stored.error().message()),
                                           !in_place, "Failed to remove OpenCode session after configuration error: {}",
                                           true));
    }

    if (auto based = set_session_base_tree_sha(db, id_, workspace_.base_tree_sha); !based) {
        std::string const cause = based.error().message();
        spdlog::error("Failed to persist session base tree: {}", cause);
        // An ordinary start in the project directory continues without a stored base tree; for the
        // kinds named here the loss ends it.
        if (isolated || source_ || request_.orchestration_owner)
            return Failure(durable_failure(fmt::format("Could not durably save the session base tree: {}", cause),
                                           !in_place, "Failed to remove session after base-tree persistence error: {}",
                                           true));
    }

    // The transfer carries the isolation, path and branch for the target, so a recovery does not
    // go through the separate worktree binding below.
    if (source_) {
        RecoveryTransfer transfer{id_,      workspace_.isolation, workspace_.worktree_path, workspace_.branch,
                                  request_.resume_cli_session_id, source_, rfc3339_utc(),
                                  workspace_.recreated};
        auto transferred = transfer_recovery_session_ownership_with_abandon(db, transfer);
        if (!transferred) {
            std::string const cause = transferred.error().message();
            spdlog::error("Failed to transfer recovery session ownership: {}", cause);
            return Failure(durable_failure(fmt::format("Could not durably transfer recovery ownership: {}", cause),
                                           !in_place, "Failed to remove recovery target after ownership error: {}",
                                           true));
        }
        retired_ = std::move(*transferred);
    } else if (isolated) {
        // This branch runs without a source, so the row was inserted by this start and can be
        // deleted unconditionally on failure.
        if (auto bound = set_session_worktree(db, id_, "worktree", workspace_.worktree_path, workspace_.branch);
            !bound) {
            std::string const cause = bound.error().message();
            spdlog::error("Failed to persist session worktree binding: {}", cause);
            return Failure(durable_failure(fmt::format("Could not durably bind the isolated workspace: {}", cause),
                                           true, "Failed to remove session after worktree binding error: {}", true));
        }
    }

    // The recovery list is built from rows that carry this mark. If writing it fails the session
    // still runs, but a crash could leave it unlisted.
    if (auto opened = set_session_was_open(db, id_, true); !opened)
        spdlog::warn("Failed to set was_open flag: {}", opened.error().message());
    if (request_.resume_cli_session_id) {
        if (auto stored = set_cli_session_id(db, id_, *request_.resume_cli_session_id); !stored) {
            spdlog::warn("[create_session] Failed to persist resume cli_session_id for {}: {} (session will still "
                         "spawn but may not surface in Resume on next crash)",
                         id_, stored.error().message());
        } else {
            spdlog::info("[create_session] Persisted resume cli_session_id={} for new session {}",
                         *request_.resume_cli_session_id, id_);
        }
        // Recovery clears the open mark of rows that were never used. A resumed session counts as
        // used from the start, even if it crashes before any new activity.
        if (auto marked = mark_session_had_activity(db, id_); !marked)
            spdlog::warn("[create_session] Failed to set had_activity on resume for {}: {}", id_,
                         marked.error().message());
    }
    return {};
}

// Reads what the earlier steps left in the members, so it must be called after the workspace, the
// wiring and the runtime are settled.
agents::SessionConfig SessionStart::spawn_config(std::optional<std::string> workspace_instructions) const {
    agents::SessionConfig config;
    config.session_id = id_;
    config.project_path = request_.project_path;
    config.internal_mcp_servers = wiring_.mcp_servers;
    config.session_name = name_;
    config.model = runtime_.model;
    // A team worker gets the worker contract in place of the framed initial context. Its path is
    // the workspace, or the project directory when there is no separate workspace.
    if (team_) {
        config.instructions =
            team::worker_contract(name_, workspace_.workspace_path.value_or(request_.project_path));
    } else {
        config.instructions = framed_context_;
    }
    config.extra_instructions = std::move(workspace_instructions);
    config.resume_cli_session_id = request_.resume_cli_session_id;
    config.effort = runtime_.effort;
    config.workspace_path = workspace_.workspace_path;
    AppSettings settings;
    // Unreadable settings do not block the spawn: the defaults stay in place. The allowlist is set
    // just when the map has an entry under exactly this project path.
    if (auto read = get_settings()) settings = std::move(*read);
    if (auto it = settings.mcp_allowlist_by_project.find(request_.project_path);
        it != settings.mcp_allowlist_by_project.end())
        config.mcp_allowlist = it->second;
    return config;
}

// Without a reservation it returns the lost-token message and runs no rollback. With one, the
// original failure is returned alone after a successful rollback, or joined with the rollback's
// own error.
std::string SessionStart::managed_claim_failure(std::string failure) {
    clear_team_binding();
    if (!reservation_) return std::string(kLostManagedReservationToken);
    auto unwound = rollback_failed_managed_prepublication_spawn(state_, managed_undo(), take_guard(),
                                                                project_context_rollback());
    if (unwound) return failure;
    return fmt::format("{}; additionally failed to roll back the managed spawn: {}", failure, unwound.error());
}

// Undoes a start refused by the second disk check and works out whether anything was left behind.
// A full undo returns the plain admission error; otherwise the reply tells which parts remain.
std::string SessionStart::low_disk_failure(std::string admission_error) {
    clear_team_binding();
    bool durable_done = false;
    std::optional<std::string> durable_error;
    bool worktree_removed = false;
    if (reservation_) {
        auto unwound = rollback_failed_managed_prepublication_spawn(state_, managed_undo(), take_guard(),
                                                                    project_context_rollback());
        if (unwound) {
            durable_done = true;
            worktree_removed = *unwound;
        } else {
            durable_error = unwound.error();
        }
    } else {
        // The checkout is cleaned up even if the durable rollback failed, but its result counts
        // only when that rollback succeeded.
        rollback_project_context_spawn(state_, id_, wiring_.lease_acquired);
        auto provisional = rollback_provisional_session_start(state_, id_, source_, retired_);
        bool const removed = cleanup_checkout();
        if (provisional) {
            durable_done = true;
            worktree_removed = removed;
        } else {
            durable_error = provisional.error();
        }
    }
    std::optional<MintedBranchReceipt> const& minted = workspace_.minted_branch;
    // With no branch minted by this start there is nothing to delete, so the value begins as true.
    // Otherwise deletion waits for the worktree to go, because Git refuses to delete a branch that
    // is checked out. If the worktree stays, the branch is not tried and the rollback is
    // incomplete.
    bool branch_removed = !minted;
    if (durable_done && minted)
        branch_removed = worktree_removed && cleanup_fresh_branch_after_failed_start(state_, request_.project_path, *minted);
    // Without a minted branch the durable rollback alone decides, so a start that had no worktree
    // to remove can still count as complete.
    bool const complete = durable_done && (!minted || (worktree_removed && branch_removed));
    if (complete) {
        spawn_claim_.reset();
        return admission_error;
    }
    disarm_claim();
    spdlog::error("[create_session] low-disk rollback incomplete for {}: admission={}; durable_error={}; "
                  "worktree_removed={}; branch_removed={}",
                  id_, admission_error, optional_debug_form(durable_error), worktree_removed, branch_removed);
    return incomplete_low_disk_rollback_error(id_, workspace_.worktree_path,
                                              minted ? std::optional<std::string>(minted->branch) : std::nullopt,
                                              durable_done, worktree_removed, branch_removed);
}

// Runs every undo step even when an earlier one fails, and appends each failure to the reply:
// error E with both rollbacks failing reads "E; additionally failed to roll back ...; additionally
// failed to settle ...".
std::string SessionStart::spawn_failure(std::string error) {
    std::string reply = std::move(error);
    bool undone = true;
    if (auto provisional = rollback_provisional_session_start(state_, id_, source_, retired_); !provisional) {
        reply = fmt::format("{}; additionally failed to roll back the provisional session: {}", reply,
                            provisional.error());
        undone = false;
    }
    clear_team_binding();
    rollback_project_context_spawn(state_, id_, wiring_.lease_acquired);
    cleanup_checkout();
    if (reservation_) {
        if (auto settled = settle_failed_prepublication_spawn(state_, id_, reservation_); !settled) {
            reply = fmt::format("{}; additionally failed to settle the managed spawn reservation: {}", reply,
                                settled.error());
            undone = false;
        }
    }
    // Must come before the reset, which destroys the claim: after an incomplete undo it has to be
    // disarmed by then.
    if (!undone) disarm_claim();
    spawn_claim_.reset();
    return reply;
}

std::expected<void, std::string> SessionStart::publish() {
    // A CLI that ended during its start-up (the exit monitor may already have
    // marked the record idle) is never published as connected.
    bool const alive = [&] {
        // The lambda releases the handles lock on return, so it is not held together with the
        // sessions lock taken below. A null handle counts as not running.
        auto handles = state_.process_handles.lock();
        auto it = handles->find(id_);
        return it != handles->end() && it->second && it->second->is_running();
    }();

    if (managed()) {
        std::optional<std::string> refusal;
        if (!alive) refusal = std::string(kAgentExitedDuringStart);
        // An exited process is passed in as a refusal rather than returned here, which leaves the
        // undo to this call. spawn_claim_ is set at this point, because run() stops when the claim
        // fails.
        auto published = connect_and_publish_managed_session(app_.pool, state_, managed_undo(), *spawn_claim_, guard_,
                                                             project_context_rollback(), refusal);
        if (!published) {
            clear_team_binding();
            return Failure(std::move(published.error()));
        }
    } else {
        // Published only while the process runs (checked under the sessions
        // lock). A CLI that already ended stays idle, in memory and in its
        // row, like any session whose CLI stopped: its crash was reported
        // with its stderr tail, and the user can resume or close it.
        bool connected = false;
        {
            auto sessions = state_.sessions.lock();
            auto it = sessions->find(id_);
            if (it == sessions->end()) {
                connected = alive;  // the read-back reports the missing record
            } else if (alive && it->second.status == SessionStatus::Starting) {
                // Only a record still in Starting is promoted. If the exit monitor has made it
                // Idle after the process check, connected stays false and the row is written as
                // idle too.
                it->second.status = SessionStatus::Connected;
                connected = true;
            } else if (it->second.status == SessionStatus::Starting) {
                it->second.status = SessionStatus::Idle;
            }
        }
        // The row follows the decision made under the lock, and is written after the lock is
        // released. A failed write is logged and the start still succeeds.
        if (connected) {
            if (auto stored = update_session_status(*state_.db, id_, "connected"); !stored)
                spdlog::error("Failed to update session status in database: {}", stored.error().message());
        } else {
            spdlog::warn("Session {} ended during its start; it stays idle", id_);
            // The process that could have used an approval answer is gone, so the session's
            // approval requests are cancelled with it.
            if (state_.approval_state) state_.approval_state->cancel_session(id_);
            if (auto stored = update_session_status(*state_.db, id_, "idle"); !stored)
                spdlog::error("Failed to update session status in database: {}", stored.error().message());
        }
    }
    guard_.reset();
    return {};
}

// Each step returns early on failure. Up to persist() an error needs little undoing; afterwards
// each kind of failure has its own helper, chosen by how far the start has come.
std::expected<SessionInfo, std::string> SessionStart::run() {
    TRY_VOID(admit());
    TRY_VOID(check_agent());
    TRY_VOID(prepare_workspace());

    progress(42, "Starting agent");
    info_.id = id_;
    info_.agent_id = request_.agent();
    info_.name = name_;
    info_.project_path = request_.project_path;
    info_.status = SessionStatus::Starting;
    // persist() writes this same moment into the row, so the record in memory and the stored one
    // agree on the creation time.
    info_.created_at = std::chrono::system_clock::now();
    info_.model = runtime_.model;
    info_.icon_index = icon_index_;
    info_.is_pinned = review_.pinned;
    info_.auto_continue = review_.auto_continue;
    info_.isolation = workspace_.isolation;
    info_.worktree_path = workspace_.worktree_path;
    info_.workspace_path = workspace_.workspace_path;
    info_.branch = workspace_.branch;
    info_.base_tree_sha = workspace_.base_tree_sha;
    info_.team_bound = team_.has_value();

    // Reserving, storing and spawning are done under the guard, so it is taken again if workspace
    // preparation gave it up.
    if (!guard_) {
        auto guard = worktree::acquire_worktree_lifecycle_guard(state_);
        if (!guard) return Failure(std::move(guard.error()));
        guard_.emplace(std::move(*guard));
    }
    if (managed()) {
        auto reserved = reserve_managed_spawn_identity(state_, id_, request_);
        if (!reserved) {
            // Neither the record nor the row exists yet, so the checkout is all that has to be
            // undone here.
            cleanup_checkout();
            return Failure(std::move(reserved.error()));
        }
        reservation_ = std::move(*reserved);
    }
    // The record is visible as Starting while the row is written; durable_failure() takes it out
    // again if that fails.
    state_.sessions.lock()->insert_or_assign(id_, info_);
    TRY_VOID(persist());

    std::optional<std::uint16_t> const approval_port = *state_.approval_server_port.lock();
    std::optional<std::string> provisioning;
    if (workspace_.workspace_path)
        provisioning = worktree_provisioning_instructions(request_.project_path, *workspace_.workspace_path);
    wiring_ = prepare_project_context_session(app_, state_, id_, request_.project_path, workspace_.workspace_path,
                                              request_.agent());
    if (wiring_.instructions && state_.project_context_manager) {
        if (auto* runtime = state_.project_context_manager->session_runtime()) runtime->mark_bootstrap_delivered(id_);
    }
    std::optional<std::string> workspace_instructions = wiring_.workspace_instructions(provisioning);
    // Bound before the spawn, so the binding is in place when the worker process begins. The
    // failure helpers used from here on clear it.
    if (team_) state_.bind_team_worker(id_, team_->run_id);

    if (managed()) {
        auto claimed = claim_managed_spawn(state_, id_, request_, runtime_);
        if (!claimed) return Failure(managed_claim_failure(std::move(claimed.error())));
        spawn_claim_.emplace(std::move(*claimed));
    }

    // Filled only for a checkout that was reattached, which lets the disk check tell it from a
    // freshly made one.
    std::optional<std::string> reattached_path;
    std::optional<std::string> reattached_branch;
    if (workspace_.reattached) {
        reattached_path = workspace_.worktree_path;
        reattached_branch = workspace_.branch;
    }
    if (auto admitted = final_disk_admission(request_.project_path, workspace_.isolation, reattached_path,
                                             reattached_branch);
        !admitted)
        return Failure(low_disk_failure(std::move(admitted.error())));

    auto spawned = adapter_->spawn_session(app_, binary_, approval_port, spawn_config(std::move(workspace_instructions)));
    if (!spawned) return Failure(spawn_failure(spawned.error().message()));

    progress(95, "Finalizing session");
    // publish() looks for the process in this map, so the handle must be stored first; otherwise a
    // live agent would be taken for one that has exited.
    state_.process_handles.lock()->insert_or_assign(id_, std::move(*spawned));
    TRY_VOID(publish());

    ensure_harvest_watcher(app_, state_, request_.project_path);

    progress(100, "Ready");
    spdlog::info("Session created: id={}, project={}", id_, request_.project_path);
    // Returns the shared record rather than info_, whose status is still Starting. An ordinary
    // start whose CLI has already ended therefore succeeds with an Idle session.
    auto sessions = state_.sessions.lock();
    auto it = sessions->find(id_);
    if (it == sessions->end()) return Failure(std::string("Session not found after connection"));
    return it->second;
}

}  // namespace

// The start object lives for this call alone, so the claims and guards it still holds are released
// on return, on success and failure alike.
std::expected<SessionInfo, std::string> create_session(agents::AppHandle const& app, AppState& state,
                                                       CreateSessionRequest const& request,
                                                       AdapterLookup const& adapters) {
    SessionStart start(app, state, request, adapters);
    return start.run();
}

// Returns nothing, so a session start does not depend on its outcome. If the settings cannot be
// read, the default ones decide whether a watcher is wanted.
void ensure_harvest_watcher(agents::AppHandle const& app, AppState& state, std::string const& project_path) {
    AppSettings settings;
    if (auto read = get_settings()) settings = std::move(*read);
    // Recall can be turned off by the flag or by the mode, and either is enough to skip the
    // watcher.
    if (!settings.recall.enabled || settings.recall.mode == RecallMode::Off) return;
    recall::HarvestWatchRequest request{state.db,
                                        project_path,
                                        settings.recall,
                                        recall::provider_api_key(settings.api_keys, settings.recall.harvester_provider),
                                        settings.model_pricing,
                                        kHarvestPollInterval,
                                        ravel::providers::ServiceEndpoints::from_settings(settings)};
    auto loops = app.shell.state<recall::HarvestLoops>();
    // The lock is held until the function returns, so starting a watcher and stopping one in
    // release_harvest_watcher() cannot overlap on the shared collection.
    auto watchers = state.harvest_watchers.lock();
    recall::start_harvest_watcher(*watchers, loops.get(), request);
}

// Takes the project path as the key, so pass the same string that ensure_harvest_watcher() was
// given.
void release_harvest_watcher(AppState& state, std::string const& project_path) {
    auto watchers = state.harvest_watchers.lock();
    recall::stop_harvest_watcher(*watchers, project_path);
}

}  // namespace ravel::session
