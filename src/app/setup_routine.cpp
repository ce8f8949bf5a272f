#include "app/setup_routine.h"

#include <spdlog/spdlog.h>

#include "agents/claude_code/managed_home.h"
#include "app/monitor_housekeeping.h"
#include "app_state/app_state.h"
#include "approval/server/local_servers_setup.h"
#include "core/time_format.h"
#include "git/kept_readings.h"
#include "git/write_intent.h"
#include "lifecycle/activity_assertion.h"
#include "lifecycle/project_context_bridges.h"
#include "lifecycle/resource_pressure_observer.h"
#include "lifecycle/scheduler.h"
#include "lifecycle/sleep_observer.h"
#include "lifecycle/wake_observer.h"
#include "app/orchestration_run_effects.h"
#include "orchestration/commands/budget_watchdog.h"
#include "orchestration/commands/managed_session_absence.h"
#include "orchestration/gates/command_gate_settlement.h"
#include "orchestration/gates/gate_recovery.h"
#include "orchestration/sessions/private_reviewer.h"
#include "platform/shell.h"
#include "process/ledger_recovery.h"
#include "practice/jobs_scheduler.h"
#include "practice/studio_state.h"
#include "project_context/manager.h"
#include "project_context/tools/endpoint.h"
#include "recall/enricher/enrich.h"
#include "recall/harvester/watcher.h"
#include "remote/remote_host.h"
#include "runtime/task_pool.h"
#include "runtime/timer_service.h"
#include "settings/remote_access.h"
#include "shell/command_registry.h"
#include "splash/native_splash.h"
#include "splash/splash_commands.h"
#include "storage/database.h"
#include "team/effects/team_codex_link.h"
#include "team/team_registry.h"
#include "storage/monitor_housekeeping.h"
#include "merge_integration/startup_reconciliation.h"
#include "worktree/worktree_gc.h"

namespace ravel {

namespace {

// The sleep and pressure observers, and the bridges that carry what they
// record to project context's resource governor (when one is managed). They
// reach the system bus (the logind subscription, the power profile), which
// may take a while or time out, so they start on a pool task of their own
// rather than before the window.
void start_system_observers(Shell& shell, TaskPool& pool, TimerService& timers, std::shared_ptr<AppState> state) {
    auto governor = shell.state<ResourceGovernorSignals>();
    pool.spawn([&timers, state = std::move(state), governor = std::move(governor)] {
        auto sleep = std::make_shared<SleepState>(SleepState{state->system_asleep, state->last_wake_epoch_secs});
        process_sleep_observer().register_observer(sleep, logind_sleep_notifications());
        if (governor) spawn_project_context_sleep_bridge(timers, state->system_asleep, governor);

        auto pressure = std::make_shared<ResourcePressureState>();
        std::shared_ptr<PressureProbe> probe = linux_pressure_probe();
        process_pressure_observer().register_observer(pressure, probe);
        if (governor) spawn_project_context_resource_pressure_bridge(timers, pressure, probe, governor);
    });
}

// The supervised integration receipts settled (or retired while the switch is
// off), then worktree garbage collection once start-up session recovery is reported (or
// after 60 s), then every six hours; each cycle also drops monitor telemetry
// past its retention, and the first one sweeps the private Claude homes that
// earlier runs left behind. The schedule lives as long as the managed states.
void start_worktree_housekeeping(Shell& shell, TaskPool& pool, std::shared_ptr<AppState> state) {
    std::shared_ptr<Database> db = state->db;
    auto after_cycle = [db, swept = false]() mutable {
        if (db) {
            if (auto purged = purge_expired_monitor_telemetry(*db, unix_seconds() - kTelemetryRetentionSeconds);
                !purged)
                spdlog::warn("[setup] Failed to purge monitor telemetry: {}", purged.error().message());
        }
        if (!swept) {
            swept = true;
            agents::claude_code::sweep_stranded_managed_homes();
        }
    };
    // The receipt ledger is settled first, so that the collection never runs
    // beside a receipt the reconciliation is completing.
    auto settle_receipts = [state] { merge_integration::reconcile_or_retire_receipts_at_startup(*state); };
    shell.states().manage(std::make_shared<worktree::WorktreeGcSchedule>(worktree::start_worktree_gc(
        pool, std::move(state), std::move(after_cycle), {}, std::move(settle_receipts))));
}

// The project-context tool bridge on a loopback port, started at every
// start whatever the settings say; without it sessions start without the
// tools.
void start_project_context_bridge(TaskPool& pool, std::shared_ptr<AppState> state) {
    pool.spawn([&pool, state = std::move(state)] {
        std::weak_ptr<project_context::ProjectContextManager> manager =
            std::dynamic_pointer_cast<project_context::ProjectContextManager>(state->project_context_manager);
        auto bridge = project_context::tools::bridge::LoopbackMcpBridge::start(std::move(manager), pool);
        if (!bridge) {
            spdlog::warn(
                "[setup] Project Context MCP bridge unavailable ({}); the subsystem stays dormant and sessions spawn "
                "normally",
                "io");
            return;
        }
        std::optional<std::uint16_t> const port = (*bridge)->port();
        *state->mcp_bridge.lock() = std::move(*bridge);
        spdlog::info("[setup] Project Context MCP bridge listening on 127.0.0.1:{}",
                     port ? std::to_string(*port) : std::string("?"));
    });
}

}  // namespace

void run_setup_routine(SetupInputs const& in) {
    Shell& shell = in.shell;
    TimerService& timers = in.timers;

    // The ledger first: nothing may start or adopt a child before it is
    // reconciled.
    // The family files the journal of git writes still names stay, with
    // those the ledger's records name.
    auto ledger_recovery = pid_tracker::initialize_and_recover(git::families_named_by_write_records);
    if (ledger_recovery)
        spdlog::info("[startup] Process ownership recovery: {}", ledger_recovery->describe());
    else
        spdlog::error("[startup] Process ownership recovery failed: {}", ledger_recovery.error().message());

    // The Changes panel's last reading per checkout, for the next command's
    // first look.
    shell.states().manage(std::make_shared<git::KeptReadings>());

    // The studio's jobs flag and cabinet locks, shared by its commands and
    // its scheduled runs.
    auto studio_jobs = std::make_shared<practice::StudioJobsState>();
    shell.states().manage(studio_jobs);
    practice::spawn_scheduler(timers, studio_jobs, [&shell](std::string_view event, Json const& payload) {
        (void)shell.try_emit(event, payload);
    });

    if (!shell.state<AppState>()) {
        spdlog::error("[setup] AppState is not managed; start-up registers it before the event loop");
        return;
    }

    // Gates a crash interrupted are failed once their processes are proven
    // gone; without a recovered ledger nothing can be proven, so they stay.
    if (ledger_recovery) {
        in.pool.spawn([state = shell.state<AppState>()] {
            orchestration::log_orchestration_startup_recovery(
                orchestration::recover_interrupted_orchestration_effects_at_startup_with_process_absence_proofs(
                    *state, orchestration::live_command_gate_process_absence_proof,
                    commands::orchestration::live_managed_session_process_absence_proof,
                    orchestration::cleanup_review_snapshot));
        });
    }

    // Codex sessions ask the running Team through this link: which run a
    // member acts for, the stale-base pause, member notes, and the strict
    // answer to a worker's file change from the durable claims.
    if (auto app_state = shell.state<AppState>(); app_state && app_state->db) {
        if (auto teams = shell.state<TeamRegistry>())
            shell.states().manage<agents::codex::CodexTeamLink>(
                std::make_shared<team_effects::TeamCodexLink>(std::move(app_state), std::move(teams)));
    }

    // The remote-access flag follows the stored setting before anything that
    // serves remote clients starts; unreadable settings leave it as it is.
    if (auto app_state = shell.state<AppState>(); app_state && app_state->remote_host)
        load_remote_flag(*app_state->remote_host);

    // Recall: the harvest loops that session starts ask for, and the enricher
    // every prompt to an agent passes through.
    if (auto app_state = shell.state<AppState>(); app_state && app_state->db) {
        shell.states().manage<recall::HarvestLoops>(std::make_shared<recall::harvester::PoolHarvestLoops>(in.pool));
        shell.states().manage<recall::PromptEnricher>(
            std::make_shared<recall::enricher::RecallPromptEnricher>(app_state->db, in.pool));
    }

    if (auto state = shell.state<AppState>()) start_worktree_housekeeping(shell, in.pool, std::move(state));
    // The approval server and the trace receiver start in the background;
    // sessions created before the approval port is recorded start without it.
    shell.states().manage(std::make_shared<approval::LocalServers>());
    in.pool.spawn([&shell, &pool = in.pool] { approval::start_local_servers(CommandContext{shell, pool}); });
    timers.after(std::chrono::milliseconds(500), [&shell] { focus_main_window_once(shell); });
    timers.after(std::chrono::seconds(12), [&shell] { splash_safety_net(shell); });

    auto state = shell.state<AppState>();
    if (state) start_project_context_bridge(in.pool, state);
    if (state)
        start_system_observers(shell, in.pool, timers, state);
    else
        spdlog::warn("[setup] AppState missing — skipping sleep/resource-pressure observers");

    if (state) {
        spawn_wake_health_check(timers, shell,
                                WakeSignals{state->wake_pong_counter, state->system_asleep,
                                            state->last_wake_epoch_secs, state->wake_recovery_reload});
    } else {
        spdlog::warn("[lifecycle] AppState unavailable — health-check loop exiting");
    }
    spawn_scheduler_loop(
        timers,
        [&shell]() -> Database* {
            auto s = shell.state<AppState>();
            return s ? s->db.get() : nullptr;
        },
        [&shell](Json const& payload) { return shell.try_emit(kSchedulerJobDueEvent, payload); });

    // Orchestration runs stop their gates and sessions through their owners;
    // runs whose duration budget ran out are ended in the background.
    shell.states().manage<commands::orchestration::OrchestrationRunEffects>(
        std::make_shared<commands::orchestration::ApplicationRunEffects>(shell, in.pool));
    // Review gates start, stop and settle their private reviewers through the
    // managed sessions.
    shell.states().manage<orchestration::PrivateReviewerService>(
        std::make_shared<orchestration_sessions::PrivateReviewer>());
    if (state) shell.states().manage(commands::orchestration::spawn_orchestration_budget_watchdog(shell, in.pool));

    shell.states().manage(std::make_shared<ActivityToken>(ActivityToken::acquire(kActivityReason)));

    if (in.splash.is_open()) in.splash.set_progress(in.last_step_text, 28);
}

}  // namespace ravel
