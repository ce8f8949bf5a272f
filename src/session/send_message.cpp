#include "session/send_message.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/app_error.h"
#include "project_context/session_runtime.h"
#include "session/lock_ranks.h"
#include "session/ordinary_session_guard.h"
#include "session/orchestration_guard.h"
#include "session/prompt_preparation.h"
#include "session/session_lifecycle.h"
#include "settings/app_settings.h"
#include "settings/settings_store.h"
#include "storage/session_store.h"
#include "storage/team_store.h"
#include "team/team_registry.h"
#include "worktree/worktree_roots.h"

namespace ravel::session {

namespace {

// With a capability only the integration's own repair send passes;
// without one, a session or repository that an integration owns is refused.
std::expected<void, std::string> repository_mutation_gate(
    AppState& state, std::string const& session_id,
    std::optional<worktree::MergeIntegrationMutationCapability> const& capability) {
    if (!capability) return reject_ordinary_session_repository_mutation(state, session_id);
    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    auto run = worktree::assert_merge_integration_mutation_owner(*state.db, *capability);
    if (!run) return std::unexpected(std::move(run.error()));
    if (capability->session_id != session_id || (run->phase != "resolving" && run->phase != "verifying"))
        return std::unexpected(
            std::string("The supervised integration receipt is not at an authorized repair-send boundary."));
    return {};
}

// A session reserved as a handover source takes no prompt; a session
// without a live record passes.
std::expected<void, std::string> refuse_handover_source(AppState& state, std::string const& session_id) {
    auto sessions = lock_ranked(state.sessions, LockRank::SessionSummaries);
    auto it = sessions->find(session_id);
    if (it != sessions->end() && it->second.status == SessionStatus::HandoverSource)
        return std::unexpected(
            std::string("This session is reserved as a handover source and cannot accept new prompts"));
    return {};
}

std::expected<void, std::string> running_handle_check(
    SessionMap<std::unique_ptr<agents::AgentProcessHandle>> const& handles, std::string const& session_id) {
    auto it = handles.find(session_id);
    if (it == handles.end() || !it->second) return std::unexpected(AppError::session_not_found(session_id).message());
    if (!it->second->is_running()) return std::unexpected(AppError::process_not_running(session_id).message());
    return {};
}

// The stored Team run, else the live one.
std::expected<std::optional<std::string>, std::string> team_run_of(AppState& state, TeamRegistry& teams,
                                                                    std::string const& session_id) {
    if (state.db) {
        auto stored = session_team_info(*state.db, session_id);
        if (!stored) return std::unexpected(stored.error().message());
        if (*stored && (*stored)->team_run_id) return (*stored)->team_run_id;
    }
    return teams.run_id_for_member(session_id);
}

// The turn counts as activity from here on, whatever the
// send does.
void note_prompt_activity(AppState& state, std::string const& session_id) {
    if (state.db) {
        if (auto marked = mark_session_had_activity(*state.db, session_id); !marked)
            spdlog::warn("Failed to set had_activity flag for {}: {}", session_id, marked.error().message());
    }
    if (state.project_context_manager) {
        if (auto* runtime = state.project_context_manager->session_runtime()) {
            runtime->note_activity_at("prompt_dispatch", std::chrono::steady_clock::now());
            runtime->note_turn_activity(session_id);
        }
    }
}

}  // namespace

std::shared_ptr<HandoffMutex> session_message_lock(AppState& state, std::string const& session_id) {
    return state.session_message_locks.get(session_id);
}

PromptTicket take_prompt_ticket(AppState& state, std::string const& session_id) {
    return state.session_message_locks.reserve(session_id);
}

std::expected<void, std::string> require_running_process(AppState& state, std::string const& session_id) {
    auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
    return running_handle_check(*handles, session_id);
}

std::expected<void, std::string> send_message(
    AppState& state, TeamRegistry& teams, std::string const& session_id, std::string const& prompt,
    std::optional<worktree::MergeIntegrationMutationCapability> const& integration_capability,
    bool skip_context_enrichment, PromptTicket ticket, recall::PromptEnricher* enricher) {
    // Orchestration drives its own sessions. A refusal drops the ticket,
    //    which lets the next prompt of the session go ahead.
    if (auto allowed = reject_orchestration_owned_session(state, session_id, "sent a public prompt"); !allowed)
        return allowed;

    // One prompt of the session at a time, in arrival order: the ticket's
    //    place comes up once every prompt that arrived before it is done.
    LockRankScope message_rank(LockRank::MessageLock);
    if (!ticket.valid()) ticket = take_prompt_ticket(state, session_id);
    HandoffMutex::Guard message_guard = ticket.wait();

    // No other lifecycle transition of the session meanwhile.
    LockRankScope claim_rank(LockRank::LifecycleClaim);
    auto claim = claim_session_lifecycle(state, session_id);
    if (!claim) return std::unexpected(std::move(claim.error()));

    // Prompts are dispatched one at a time, never while a worktree is
    //    created, removed or collected.
    LockRankScope worktree_rank(LockRank::WorktreeLifecycle);
    auto worktree_guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!worktree_guard) return std::unexpected(std::move(worktree_guard.error()));

    // Refusals that send nothing.
    if (auto allowed = repository_mutation_gate(state, session_id, integration_capability); !allowed) return allowed;
    if (auto allowed = refuse_handover_source(state, session_id); !allowed) return allowed;
    if (auto running = require_running_process(state, session_id); !running) return running;

    // The text to send, with automatic context unless skipped.
    PreparedSessionPrompt prepared{prompt, std::nullopt};
    if (!skip_context_enrichment && !is_cli_slash_command(prompt)) {
        auto settings = get_settings();
        prepared = prepare_session_prompt(state, session_id, prompt, settings ? *settings : AppSettings{}, enricher);
    }

    // A Team member's turns go out one at a time within its run.
    auto run_id = team_run_of(state, teams, session_id);
    if (!run_id) return std::unexpected(std::move(run_id.error()));
    LockRankScope dispatch_rank(LockRank::TeamTurnDispatch);
    HandoffMutex::Guard dispatch_guard;
    if (*run_id) dispatch_guard = teams.lock_turn_dispatch(**run_id);

    // Admission is asked for every prompt; it admits nothing outside a Team.
    LockRankScope admission_rank(LockRank::TeamAdmission);
    std::optional<TeamTurnAdmission> admission;
    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    auto admitted = teams.admit_member_turn(*state.db, session_id, "user");
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    admission = std::move(*admitted);

    note_prompt_activity(state, session_id);

    // The write to the agent, with the live handles locked throughout.
    std::expected<void, std::string> sent;
    {
        auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
        sent = running_handle_check(*handles, session_id);
        if (sent) {
            auto written = handles->at(session_id)->send_user_message(prepared.text);
            if (!written) sent = std::unexpected(written.error().message());
        }
    }

    // A turn that never reached the agent is given back.
    if (!sent && admission) {
        if (auto released = teams.release_member_turn_reservation(*state.db, *admission, session_id); !released)
            spdlog::error("Failed to roll back Team turn {} after prompt rejection: {}", admission->turn_id,
                          released.error());
    }

    // What the prompt carried is recorded only once it was delivered.
    // The locks are released in reverse order as the scope ends.
    return finish_prompt_dispatch(state, session_id, std::move(prepared.pending), std::move(sent));
}

}  // namespace ravel::session
