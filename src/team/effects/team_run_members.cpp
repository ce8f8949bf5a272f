/*
 * Registers Team runs, adds workers to live runs and takes closed members out again. A
 * registration is checked, made durable in the database, then mirrored in a live coordinator in
 * the registry, and finally announced to the front end as a "team:state" event. Registering a run
 * and adding a member both hold the run's configuration lock, so they do not interleave for one
 * run. Code that adds a member must keep the stored rows and the coordinator in step, with the row
 * written first.
 */
#include "team/effects/team_run_members.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "json/json.h"
#include "platform/shell.h"
#include "session/lock_ranks.h"
#include "shell/command_registry.h"
#include "storage/session_store.h"
#include "storage/team_events.h"
#include "storage/team_json.h"
#include "storage/team_start.h"
#include "storage/team_store.h"
#include "team/effects/team_control_support.h"
#include "team/effects/team_listeners.h"
#include "team/effects/team_prompt_guards.h"
#include "team/effects/team_services.h"
#include "team/team_clock.h"
#include "team/team_drives.h"
#include "team/team_registry.h"

namespace ravel::team_effects {

namespace {

// Handed to the coordinator of each run registered here; it does not come from the run's stored
// configuration.
constexpr std::uint32_t kRegisteredInjectionCap = 30;

// The slots, sorted and unique, are exactly 0 .. multiplier - 1.
bool contiguous_slots(std::vector<TeamMemberSpec> const& members, std::uint32_t multiplier) {
    // The set both sorts and removes repeats. With a multiplier of 3, slots 0, 1, 1 leave two
    // entries and fail on size, while 0, 1, 3 pass the size test and fail when 3 meets the
    // expected 2.
    std::set<std::uint32_t> slots;
    for (auto const& m : members) slots.insert(m.slot);
    if (slots.size() != multiplier) return false;
    std::uint32_t expected = 0;
    for (auto slot : slots)
        if (slot != expected++) return false;
    return true;
}

std::size_t lead_count(std::vector<TeamMemberSpec> const& members) {
    return static_cast<std::size_t>(
        std::count_if(members.begin(), members.end(), [](TeamMemberSpec const& m) { return m.role == "lead"; }));
}

// A crashed or closed member gives up its slot, so a replacement can take it; with any other
// status the slot stays taken.
bool occupied(team::TeamCoordinator const& board, std::uint32_t slot) {
    return std::any_of(board.members.begin(), board.members.end(), [&](team::MemberState const& m) {
        return m.slot == slot && m.status != team::MemberStatus::Crashed && m.status != team::MemberStatus::Closed;
    });
}

}  // namespace

// Creates a run that has no row yet. The whole registration is checked before the first insert, so
// a refused one leaves nothing in the database.
std::expected<storage::TeamRunRow, std::string> persist_new_run(Database& db, std::string const& run_id,
                                                                TeamRunRegistration const& r, std::int64_t now) {
    if (r.multiplier < 1 || r.multiplier > 5)
        return std::unexpected(fmt::format("multiplier {} out of range 1..=5", r.multiplier));
    if (r.mode != "strict" && r.mode != "advisory")
        return std::unexpected(fmt::format("unknown ownership mode {}", r.mode));
    bool const lead_matches = std::any_of(r.members.begin(), r.members.end(), [&](TeamMemberSpec const& m) {
        return m.role == "lead" && m.session_id == r.lead_session_id;
    });
    // Both halves are needed: the count rules out a second lead, and the match ties the only lead
    // to the session named by the registration.
    if (lead_count(r.members) != 1 || !lead_matches)
        return std::unexpected(std::string("members must contain exactly one lead matching leadSessionId"));
    if (!std::all_of(r.members.begin(), r.members.end(),
                     [](TeamMemberSpec const& m) { return m.role == "lead" || m.role == "worker"; }))
        return std::unexpected(std::string("member roles must be lead|worker"));
    // contiguous_slots looks at distinct slots only, so this test has to catch surplus members:
    // slots 0, 1, 1 with a multiplier of 2 would pass there but are refused here for being three.
    if (r.members.size() != r.multiplier)
        return std::unexpected(std::string("member count must equal the run multiplier"));
    if (!contiguous_slots(r.members, r.multiplier))
        return std::unexpected(std::string("member slots must be unique and contiguous from zero"));
    storage::TeamRunRow row;
    row.id = run_id;
    row.lead_session_id = r.lead_session_id;
    row.project_path = r.project_path;
    row.workspace_path = r.workspace_path;
    row.multiplier = r.multiplier;
    row.status = "running";
    row.mode = r.mode;
    // An empty object decodes to the default TeamRunConfig, so a run created this way starts with
    // the default limits.
    row.config_json = "{}";
    row.created_at = now;
    // The run row goes in first, because the member rows, session bindings and event that follow
    // all refer to its id.
    if (auto stored = storage::insert_team_run(db, row); !stored) return std::unexpected(stored.error().message());
    for (auto const& m : r.members) {
        storage::TeamMemberRow member;
        member.id = team::new_id("tm");
        member.run_id = run_id;
        member.session_id = m.session_id;
        member.slot = m.slot;
        member.role = m.role;
        member.status = m.role == "lead" ? "idle" : "spawning";
        member.created_at = now;
        if (auto stored = storage::insert_team_member(db, member); !stored)
            return std::unexpected(stored.error().message());
        if (auto bound = storage::set_session_team(db, m.session_id, run_id, m.role); !bound)
            return std::unexpected(bound.error().message());
    }
    if (auto event = storage::insert_team_event(db, team::new_id("te"), run_id, now, "run_started", std::nullopt, "{}");
        !event)
        return std::unexpected(event.error().message());
    // Reads the row back so that the caller works with what the database holds rather than with
    // the local copy.
    auto read = storage::get_team_run(db, run_id);
    if (!read) return std::unexpected(read.error().message());
    if (!*read) return std::unexpected(std::string("run row vanished after insert"));
    return std::move(**read);
}

// Two paths lead to one live run. If a row with the id already exists, the run was reserved and
// the registration must agree with it; otherwise persist_new_run creates it. Both end with the
// stored row in `registered`, from which the runtime is built.
std::expected<Json, std::string> team_register_run(CommandContext const& app, TeamRunRegistration const& r) {
    auto state = app.shell.state<AppState>();
    auto teams = app.shell.state<TeamRegistry>();
    if (!state || !teams || !state->db) return std::unexpected(std::string("Team state is not available"));
    Database& db = *state->db;
    std::int64_t const now = team::now_ms();
    std::string const run_id = r.run_id ? *r.run_id : team::new_id("tr");
    // Declared before the guard, so the rank scope outlives the lock it covers: locals are
    // destroyed in reverse order. Both last until the function returns, which keeps a member from
    // being added to the run halfway through its registration.
    session::LockRankScope config_rank(session::LockRank::TeamConfigMutation);
    auto config_guard = teams->lock_config_mutation(run_id);
    auto existing = storage::get_team_run(db, run_id);
    if (!existing) return std::unexpected(existing.error().message());
    storage::TeamRunRow registered;
    if (*existing) {
        // The reserved path.
        auto const& row = **existing;
        // A reservation is bound to its exact identity. Any difference in lead, paths, multiplier
        // or mode, or a status other than "running", refuses the registration before anything is
        // written.
        if (row.lead_session_id != r.lead_session_id || row.project_path != r.project_path ||
            row.workspace_path != r.workspace_path || row.multiplier != static_cast<std::int64_t>(r.multiplier) ||
            row.mode != r.mode || row.status != "running")
            return std::unexpected(std::string("Reserved Team run identity does not match registration."));
        if (r.members.size() != r.multiplier)
            return std::unexpected(std::string("member count must equal the run multiplier"));
        bool const lead_in_slot0 = std::any_of(r.members.begin(), r.members.end(), [&](TeamMemberSpec const& m) {
            return m.role == "lead" && m.session_id == r.lead_session_id && m.slot == 0;
        });
        bool const roles_known = std::all_of(r.members.begin(), r.members.end(), [](TeamMemberSpec const& m) {
            return m.role == "lead" || m.role == "worker";
        });
        // The lead has to sit in slot 0 here. Together with the contiguity test this leaves
        // exactly slots 1 to multiplier - 1 for the workers.
        if (lead_count(r.members) != 1 || !lead_in_slot0 || !roles_known || !contiguous_slots(r.members, r.multiplier))
            return std::unexpected(std::string("Reserved Team members or slots are invalid."));
        storage::TeamRegistration registration;
        registration.run_id = run_id;
        registration.lead_session_id = r.lead_session_id;
        registration.project_path = r.project_path;
        registration.workspace_path = r.workspace_path;
        registration.multiplier = r.multiplier;
        registration.mode = r.mode;
        // Only workers are listed with new member ids; the lead is identified by lead_session_id.
        for (auto const& m : r.members)
            if (m.role == "worker") registration.workers.push_back({team::new_id("tm"), m.session_id, m.slot});
        // The port object is dropped at once. The call only checks that the stored configuration
        // names a usable port, and it comes before the durable step so that a refusal leaves the
        // reservation as it was.
        if (auto port = active_messaging_port(row.config_json); !port) return std::unexpected(port.error());
        registration.event_id = team::new_id("te");
        registration.now = now;
        auto done = storage::register_reserved_team_start(db, registration);
        if (!done)
            return std::unexpected(fmt::format("Could not durably register the Team run: {}", done.error().message()));
        registered = std::move(*done);
    } else {
        // The direct path.
        auto stored = persist_new_run(db, run_id, r, now);
        if (!stored) return std::unexpected(stored.error());
        if (auto port = active_messaging_port(stored->config_json); !port) return std::unexpected(port.error());
        if (auto event = storage::insert_team_event(db, team::new_id("te"), run_id, now, "run_registered",
                                                    std::string_view(r.lead_session_id), "{}");
            !event)
            return std::unexpected(fmt::format("Could not durably register the Team run: {}", event.error().message()));
        registered = std::move(*stored);
    }
    auto board = team::TeamCoordinator::with_injection_cap(run_id, r.lead_session_id, r.mode == "strict",
                                                           kRegisteredInjectionCap);
    for (auto const& m : r.members) {
        bool const worker = m.role != "lead";
        board.add_member(m.session_id, m.name, m.slot, worker, now);
        if (worker) board.set_member_status(m.session_id, team::MemberStatus::Idle);
    }
    // Taken from the stored row, so a reserved run keeps the limits written with its reservation,
    // while a run from the direct path gets the defaults.
    TeamRunConfig const config = decode_run_config(registered.config_json);
    // The run has to be in the registry before the steps below, which all look it up by its id.
    teams->insert_run(run_id, team::RunRuntime::with_runtime_config(std::move(board), team::MessagingPortKind::InjectedTurns,
                                                                    config.global_model_turn_cap,
                                                                    config.requested_multiplier,
                                                                    config.adaptive_scaling_enabled));
    if (auto refreshed = teams->refresh_observability(db, run_id); !refreshed)
        return std::unexpected(refreshed.error());
    if (auto refreshed = teams->refresh_economics(db, run_id); !refreshed) return std::unexpected(refreshed.error());
    // Taken after both refreshes so that it carries their results.
    auto snapshot = teams->snapshot(run_id);
    if (!snapshot) return std::unexpected(std::string("Team runtime vanished after registration"));
    for (auto const& m : r.members) attach_member(*teams, app, run_id, m.session_id);
    // One JSON value serves the event and the reply, so both show the same state; it is emitted
    // before being moved into the reply.
    Json snapshot_json = team::team_snapshot_json(*snapshot);
    (void)app.shell.try_emit("team:state", snapshot_json);
    Json info = Json::object();
    info["run"] = storage::team_run_json(registered);
    info["snapshot"] = std::move(snapshot_json);
    return info;
}

// Creates the update under the handle lock but runs it on the calling thread after the lock is
// released, so a slow agent does not block other users of the handle map. A missing process, an
// agent without this ability and a failed update each have their own error.
std::expected<void, std::string> apply_team_worker_policy(AppState& state, std::string const& session_id,
                                                          agents::CodexSessionPolicy const& policy) {
    std::optional<agents::DetachedWork<void>> update;
    {
        auto handles = state.process_handles.lock();
        auto it = handles->find(session_id);
        if (it == handles->end() || !it->second)
            return std::unexpected(fmt::format("no live process for Team worker {}", session_id));
        update = it->second->detached_set_codex_policy(policy);
        if (!update) return std::unexpected(fmt::format("Team worker {} cannot update its Codex policy", session_id));
    }
    if (auto done = (*update)(); !done)
        return std::unexpected(fmt::format("Team ownership-policy update failed: {}", done.error().message()));
    return {};
}

// Adds a worker in two visits to the live run, with the slow steps between them: the first refuses
// early, the second checks again and commits. The returned flag is true if the member was added
// and false if it was already there.
std::expected<std::pair<team::TeamSnapshot, bool>, std::string> register_team_member_inner(
    AppState& state, TeamRegistry& teams, std::string const& run_id, std::string const& session_id,
    std::uint32_t slot, std::string const& name) {
    Database& db = *state.db;
    session::LockRankScope config_rank(session::LockRank::TeamConfigMutation);
    auto config_guard = teams.lock_config_mutation(run_id);
    auto run = storage::get_team_run(db, run_id);
    if (!run) return std::unexpected(run.error().message());
    if (!*run) return std::unexpected(fmt::format("unknown team run {}", run_id));
    auto const& row = **run;
    if (row.mode != "strict" && row.mode != "advisory")
        return std::unexpected(fmt::format("unknown persisted Team ownership mode {}", row.mode));
    // The worker policy is the same for strict and advisory runs; the mode is only checked for
    // being known.
    agents::CodexSessionPolicy const policy = kTeamWorkerPolicy;
    // Workers may use slots 1 to multiplier - 1, as slot 0 is the lead's: with a multiplier of 3
    // only 1 and 2 are accepted. A run paused for quota still takes members.
    if ((row.status != "running" && row.status != "quota_paused") || slot < 1 ||
        static_cast<std::int64_t>(slot) >= row.multiplier)
        return std::unexpected(fmt::format("slot {} is not reserved by Team run {}", slot, run_id));
    auto binding = session_team_info(db, session_id);
    if (!binding) return std::unexpected(binding.error().message());
    // The binding must exist beforehand; this method only checks it. A session with no stored role
    // compares unequal to "worker" and is refused too.
    if (!*binding || (*binding)->team_run_id != run_id || (*binding)->team_role != std::optional<std::string>("worker"))
        return std::unexpected(std::string("worker session is not durably guarded by this Team run"));
    auto lead = get_session_workspace_info(db, row.lead_session_id);
    if (!lead) return std::unexpected(lead.error().message());
    if (!*lead) return std::unexpected(std::string("Team lead session is missing"));
    auto worker = get_session_workspace_info(db, session_id);
    if (!worker) return std::unexpected(worker.error().message());
    if (!*worker) return std::unexpected(std::string("Team worker session is missing"));
    // Project, isolation, worktree and branch must all be equal, since a worker with any other
    // setting would not work on the lead's files.
    if ((*lead)->project_path != (*worker)->project_path || (*lead)->isolation != (*worker)->isolation ||
        (*lead)->worktree_path != (*worker)->worktree_path || (*lead)->branch != (*worker)->branch)
        return std::unexpected(std::string("worker does not share the lead's exact Team workspace"));
    std::optional<std::string> refusal;
    std::optional<team::TeamSnapshot> repeated;
    // This visit changes nothing. Its findings leave the callback through the captured optionals,
    // and with_run itself returns false if the run is not live.
    bool const live = teams.with_run(run_id, [&](team::RunRuntime& runtime) {
        auto const& board = runtime.coordinator;
        // Repeating a registration for the same worker and slot is harmless and gives back the
        // current snapshot. The same session in another slot, or as the lead, is refused.
        if (auto const* member = board.member(session_id)) {
            if (member->role == team::MemberRole::Worker && member->slot == slot)
                repeated = board.snapshot();
            else
                refusal = "worker session is already registered in another Team slot";
            return;
        }
        if (occupied(board, slot)) refusal = fmt::format("Team slot {} is already occupied", slot);
    });
    if (!live) return std::unexpected(std::string("unknown live team run"));
    if (repeated) return std::pair{std::move(*repeated), false};
    if (refusal) return std::unexpected(*refusal);
    // The message lock is taken while the configuration lock is held, and other code has to keep
    // that order. The guard lasts until the function returns, so no prompt can start a turn
    // between the idle proof and the commit.
    session::LockRankScope message_rank(session::LockRank::MessageLock);
    auto guard = acquire_team_member_prompt_guard(state, session_id);
    if (!guard) return std::unexpected(guard.error());
    // The proof counts only while the prompt guard is held, so it must come after it. The policy
    // update follows, so that it does not reach a worker in the middle of a turn.
    if (auto idle = prove_team_worker_idle(state, session_id, name); !idle) return std::unexpected(idle.error());
    // Applied before the worker appears in the database or on the board, so one that cannot take
    // the policy is not listed as a member.
    if (auto applied = apply_team_worker_policy(state, session_id, policy); !applied)
        return std::unexpected(applied.error());
    std::optional<team::TeamSnapshot> added;
    // The checks are repeated because the run may have changed during the lock wait, the idle
    // proof and the policy update: a slot that was free at the first visit may be taken now. A
    // session found on the board at this point is refused even for the same slot.
    bool const still_live = teams.with_run(run_id, [&](team::RunRuntime& runtime) {
        auto& board = runtime.coordinator;
        if (board.member(session_id)) {
            refusal = "worker session was registered while its policy was updating";
            return;
        }
        if (occupied(board, slot)) {
            refusal = fmt::format("Team slot {} is already occupied", slot);
            return;
        }
        std::int64_t const now = team::now_ms();
        storage::TeamMemberRow member;
        member.id = team::new_id("tm");
        member.run_id = run_id;
        member.session_id = session_id;
        member.slot = slot;
        member.role = "worker";
        member.status = "idle";
        member.created_at = now;
        // The row is written first, so a failed insert leaves the board unchanged.
        if (auto stored = storage::insert_team_member(db, member); !stored) {
            refusal = stored.error().message();
            return;
        }
        board.add_member(session_id, name, slot, true, now);
        board.set_member_status(session_id, team::MemberStatus::Idle);
        added = board.snapshot();
    });
    // If the run is gone the callback did not run and `refusal` is empty as well, so this test
    // must come first. Past both tests `added` is certain to hold a snapshot.
    if (!still_live) return std::unexpected(std::string("unknown live team run"));
    if (refusal) return std::unexpected(*refusal);
    return std::pair{std::move(*added), true};
}

std::expected<Json, std::string> team_register_member(CommandContext const& app, std::string const& run_id,
                                                      std::string const& session_id, std::uint32_t slot,
                                                      std::string const& name) {
    auto state = app.shell.state<AppState>();
    auto teams = app.shell.state<TeamRegistry>();
    if (!state || !teams || !state->db) return std::unexpected(std::string("Team state is not available"));
    auto registered = register_team_member_inner(*state, *teams, run_id, session_id, slot, name);
    if (!registered) return std::unexpected(registered.error());
    Json snapshot = team::team_snapshot_json(registered->first);
    // A repeated registration stops here: the member is not attached, recorded or announced a
    // second time.
    if (!registered->second) return snapshot;
    attach_member(*teams, app, run_id, session_id);
    Json payload = Json::object();
    // By now the member is stored and live, so the results of the event insert and the emit are
    // dropped and do not turn the call into a failure.
    payload["slot"] = slot;
    (void)storage::insert_team_event(*state->db, team::new_id("te"), run_id, team::now_ms(), "member_added",
                                     std::string_view(session_id), payload.dump());
    (void)app.shell.try_emit("team:state", snapshot);
    return snapshot;
}

std::expected<void, std::string> team_member_closed(CommandContext const& app, std::string const& run_id,
                                                    std::string const& session_id) {
    auto state = app.shell.state<AppState>();
    auto teams = app.shell.state<TeamRegistry>();
    if (!state || !teams || !state->db) return std::unexpected(std::string("Team state is not available"));
    std::optional<std::string> refusal;
    // The coordinator decides first. If it refuses, or the run is not live, the call ends before
    // the listener and the stored status are touched.
    bool const live = teams->with_run(run_id, [&](team::RunRuntime& runtime) {
        if (auto removed = runtime.coordinator.remove_closed_member(session_id); !removed)
            refusal = removed.error();
    });
    if (!live) return std::unexpected(std::string("unknown team run"));
    if (refusal) return std::unexpected(*refusal);
    // Follows the removal, so a member the coordinator would not let go stays attached.
    teams->detach_member(session_id);
    (void)storage::update_team_member_status_by_session(*state->db, run_id, session_id, "closed", team::now_ms());
    // The run may have left the registry in the meantime; then there is no state to announce, and
    // the closing still succeeds.
    if (auto snapshot = teams->snapshot(run_id))
        (void)app.shell.try_emit("team:state", team::team_snapshot_json(*snapshot));
    return {};
}

}  // namespace ravel::team_effects
