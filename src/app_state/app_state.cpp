/*
 * Builds the shared state around an opened database, takes it down in a fixed order, and gives
 * callers short operations that each lock the one field they touch. Callers that depend on
 * recovered sessions block in the recovery waits until complete_startup_session_recovery is called
 * from another thread. Effect fences are handed out as shared pointers while the state keeps weak
 * ones, so the holders decide how long a fence lives.
 */
#include "app_state/app_state.h"

#include "app_state/effort.h"
#include "approval/approval_server_state.h"
#include "browser_proof/native_run_registry.h"
#include "core/text.h"
#include "settings/settings_store.h"
#include "storage/database.h"

namespace ravel {

std::expected<bool, std::string> ReviewGateEventRegistry::is_active(std::string const&) {
    return std::unexpected(std::string(kReviewEventRegistryUnavailable));
}

bool cache_is_fresh(std::chrono::steady_clock::time_point fetched_at, std::chrono::steady_clock::time_point now,
                    std::chrono::seconds max_age) {
    // The first test rejects a fetch time later than now, whose negative age would otherwise pass
    // as fresh. The limit itself is stale: with a max_age of 900 s, an age of 899 s is reused and
    // 900 s is not.
    return now >= fetched_at && now - fetched_at < max_age;
}

AppState::AppState(std::shared_ptr<Database> database)
    : worktree_lifecycle_lock(std::make_shared<HandoffMutex>()),
      startup_session_recovery(std::make_shared<StartupRecovery>()),
      db(std::move(database)),
      approval_state(std::make_shared<ApprovalServerState>()),
      wake_pong_counter(std::make_shared<std::atomic<std::uint64_t>>(0)),
      wake_recovery_reload(std::make_shared<std::atomic<bool>>(false)),
      system_asleep(std::make_shared<std::atomic<bool>>(false)),
      last_wake_epoch_secs(std::make_shared<std::atomic<std::int64_t>>(0)),
      project_context_manager(std::make_shared<ProjectContextHook>()),
      remote_host(std::make_shared<RemoteHost>()) {
    // The command gate, review gate and orchestration session registries are still null after
    // this, so they must be filled before they are used.
    native_browser_proof_runs = new_native_run_registry();
}

// Fields are torn down in declaration order (members alone would go in
// reverse): live agents before recovery-held ones, sessions' data before the
// database, the registries of other subsystems last.
AppState::~AppState() {
    // The lock is held until clear returns, so entries are destroyed under it, and an entry's
    // destructor must not take the same field's lock.
    auto clear = [](auto& locked) { locked.lock()->clear(); };
    auto clear_plain = [](auto& locked) { locked.with([](auto& v) { v.clear(); }); };
    clear(sessions);
    clear(process_handles);
    clear_plain(recovery_processes);
    clear_plain(lifecycle_claims);
    worktree_lifecycle_lock.reset();
    startup_session_recovery.reset();
    claude_binary_override.lock()->reset();
    // This gives up only the state's own share; the database object lives on while another holder
    // keeps one.
    db.reset();
    team_worker_bindings.write([](auto& m) { m.clear(); });
    clear(cli_session_ids);
    approval_state.reset();
    clear(dederevoro_sidecars);
    clear(hidden_session_workspaces);
    clear(session_modes);
    clear(modes_before_agent_switch);
    clear(codex_multi_agent);
    clear(codex_service_tiers);
    clear(pending_control_requests);
    clear(pending_mode_acks);
    clear(assistant_chat_cancels);
    openrouter_models_cache.lock()->reset();
    claude_latest_version_cache.lock()->reset();
    wake_pong_counter.reset();
    wake_recovery_reload.reset();
    system_asleep.reset();
    last_wake_epoch_secs.reset();
    clear(harvest_watchers);
    project_context_manager.reset();
    mcp_bridge.lock()->reset();
    native_browser_proof_runs.reset();
    command_gate_runs.reset();
    review_gate_sinks.reset();
    orchestration_agent_sessions.reset();
    clear_plain(orchestration_run_lifecycle_claims);
    clear_plain(orchestration_effect_fences);
    clear_plain(build_runs);
    remote_host.reset();
    // Fields not named in this body go after it, in reverse order of declaration. A new field
    // whose teardown order matters needs its own line here.
    clear_plain(hidden_turn_sessions);
}

void AppState::wait_for_startup_session_recovery() const { startup_session_recovery->wait(); }

bool AppState::wait_for_startup_session_recovery_for(std::chrono::steady_clock::duration timeout,
                                                     std::stop_token const& stop) const {
    return startup_session_recovery->wait_for(timeout, stop);
}

bool AppState::complete_startup_session_recovery() { return startup_session_recovery->mark_complete(); }

std::optional<std::string> AppState::thinking_effort_override(agents::AgentId agent) const {
    auto settings = get_settings();
    // An unreadable settings file is passed on as an error, so the free function settles that case
    // too. The ravel:: is needed because the member of the same name hides it.
    if (!settings) return ravel::thinking_effort_override(agent, std::unexpected(std::move(settings.error())));
    return ravel::thinking_effort_override(agent, effort_settings_of(*settings));
}

std::optional<std::filesystem::path> AppState::live_session_working_directory(std::string const& session_id) {
    auto table = sessions.lock();
    auto it = table->find(session_id);
    if (it == table->end()) return std::nullopt;
    // The path is built while the table is still locked, since another thread may erase the
    // session once it is released.
    return std::filesystem::path(session_working_directory(it->second));
}

void AppState::bind_team_worker(std::string const& session_id, std::string const& run_id) {
    team_worker_bindings.write([&](auto& bindings) { bindings.insert_or_assign(session_id, run_id); });
}

void AppState::clear_team_worker_binding(std::string const& session_id) {
    team_worker_bindings.write([&](auto& bindings) { bindings.erase(session_id); });
}

std::expected<std::shared_ptr<FairRwLock>, std::string> AppState::orchestration_effect_lifecycle_fence(
    std::string_view run_id) {
    std::string_view const trimmed = trim(run_id);
    if (trimmed.empty()) return std::unexpected(std::string("Orchestration effect fence runId cannot be empty"));
    std::string key(trimmed);
    return orchestration_effect_fences.with([&](auto& fences) {
        // Each call sweeps out runs whose fence nobody holds, so the map does not grow with every
        // run ever seen.
        std::erase_if(fences, [](auto const& entry) { return entry.second.expired(); });
        auto& entry = fences[key];
        // Lookup and creation share one hold of the map's lock, so two callers naming the same run
        // at once cannot end up with different fences.
        if (auto fence = entry.lock()) return fence;
        // No fence, or its last holder let go after the sweep above.
        auto fence = std::make_shared<FairRwLock>();
        // Stored weakly: the caller must keep the returned pointer for as long as it relies on the
        // fence, or a later call makes a new one.
        entry = fence;
        return fence;
    });
}

}  // namespace ravel
