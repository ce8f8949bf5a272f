#include "app/startup.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/command_table.h"
#include "app/data_dir_migration.h"
#include "app/data_dir_privacy.h"
#include "app/exit_sequence.h"
#include "app/panic_hook.h"
#include "app/crash_recovery.h"
#include "app/end_requests.h"
#include "app/setup_routine.h"
#include "app/startup_housekeeping.h"
#include "app/startup_log.h"
#include "app/start_folders.h"
#include "agents/emission/session_event_listeners.h"
#include "agents/ledger_registrar.h"
#include "agents/opencode/managed_config.h"
#include "agents/opencode/model_list.h"
#include "providers/provider_catalog.h"
#include "app_state/app_state.h"
#include "approval/server/local_servers_setup.h"
#include "core/app_info.h"
#include "core/app_paths.h"
#include "core/fs.h"
#include "disk_cleanup/preview_registry.h"
#include "core/text.h"
#include "i18n/startup_locale.h"
#include "language_services/language_service_manager.h"
#include "lifecycle/clean_shutdown.h"
#include "lifecycle/glib_threads.h"
#include "lifecycle/graceful_shutdown.h"
#include "orchestration/commands/budget_watchdog.h"
#include "lifecycle/project_context_bridges.h"
#include "orchestration/gates/command_gate_registry.h"
#include "orchestration/gates/review_gate_events.h"
#include "platform/locale_preference.h"
#include "platform/shell.h"
#include "platform/signals.h"
#include "preview/preview_state.h"
#include "orchestration/sessions/event_observer.h"
#include "orchestration/sessions/registry.h"
#include "orchestration/sessions/tool_permission.h"
#include "process/group_shutdown.h"
#include "project_context/compiler/pipeline.h"
#include "project_context/enrichment/ai_enrichment.h"
#include "project_context/manager.h"
#include "recall/harvest_watcher.h"
#include "project_context/tools/mcp_bridge.h"
#include "process/ledger_recovery.h"
#include "remote/remote_host.h"
#include "runtime/task_pool.h"
#include "session/opencode_handover_admission.h"
#include "worktree/worktree_gc.h"
#include "runtime/timer_service.h"
#include "settings/remote_access.h"
#include "shell/command_registry.h"
#include "shell/app_menu.h"
#include "shell/dispatch_lane.h"
#include "shell/window_state.h"
#include "splash/native_splash.h"
#include "splash/splash_commands.h"
#include "team/team_registry.h"
#include "terminal/terminal_pool.h"
#include "cloud/cloud_services.h"
#include "task_collaboration/collaboration_services.h"
#include "task_board_sync/shared_board/board_synchronisation.h"
#include "splash/splash_texts.h"
#include "storage/backup.h"
#include "storage/database.h"
#include "storage/new_file_schema.h"
#include "storage/schema_text/current_schema.h"

namespace ravel {

namespace {

// A wait of the start shorter than this is not worth a text of its own.
constexpr std::chrono::seconds kNoticeableWait{1};

// A start ended before its shell: the clean-shutdown marker is put back as
// this start found it, so the next start learns of the run before this one
// (a start that found none on a first start ended cleanly itself).
void keep_clean_shutdown_fact(StartupFlags const& flags) {
    if (flags.previous_run_clean || flags.first_start) write_clean_shutdown_marker(flags.marker_path);
}

// The whole run, its log's holders among its locals: the database (whose
// last close may still log what SQLite's files met), the backup under way,
// the shell and its states, the pool and the timers all let go of the log
// when this returns, before run_application ends the log.
int run_holding_the_log(StartupLines& startup_lines, ExitSignals& exit_signals, ShellFactory const& make_shell,
                        SplashWindowFactory const& make_splash, StartEndWatch const& watch_start_end) {
    ignore_sigpipe();
    exit_signals.prepare();
    // An end asked for is heard from now on: it ends the start where it may
    // stop, and once the shell runs it asks for the exit sequence.
    auto const end_requests = std::make_shared<EndRequests>();
    auto const on_exit_signal = [end_requests](int signal) { end_requests->request(exit_signal_text(signal)); };
    if (auto taken = exit_signals.start(on_exit_signal); !taken) {
        // Nothing has started yet and no log is open: standard error says it.
        std::fprintf(stderr, "FATAL: Cannot start the exit signals: %s\n", taken.error().c_str());
        return 1;
    }
    std::shared_ptr<void> end_watch;
    if (watch_start_end)
        end_watch = watch_start_end([end_requests](std::string why) { end_requests->request(std::move(why)); });
    install_panic_hook();
    std::function<void(std::string const&)> const print_err = [&startup_lines](std::string const& line) {
        startup_lines.print(line);
    };
    // Until the log file exists, what a step logs as a warning or an error is
    // said as one of these lines; its other records have nowhere to go.
    spdlog::set_default_logger(startup_logger(startup_lines));

    // The start-up language and the native splash.
    SplashTexts const& texts = splash_texts(i18n::startup_locale(platform_locale_preference));
    NativeSplash splash =
        NativeSplash::show_localized(make_splash, std::string(kAppVersion), std::string(texts.initial));
    splash.on_user_close([end_requests] { end_requests->request("the close of the splash window"); });
    splash.set_progress(std::string(texts.at_4), 4);

    // The application data directory, absolute as every folder the
    // environment names.
    auto found_data_dir = find_app_data_dir();
    if (!found_data_dir) {
        auto const& unreachable = found_data_dir.error();
        print_err(fmt::format("FATAL: Cannot use data directory {}: {}", debug_quote(unreachable.written.native()),
                              unreachable.text()));
        return 1;
    }
    auto const& data_dir = *found_data_dir;
    if (!data_dir) {
        print_err("FATAL: Cannot determine data directory. Ensure your home directory exists.");
        return 1;
    }
    // Where the shell keeps the window state and the log.
    ShellEnvironment const env{profile_app_data_dir().value_or(*data_dir), app_log_dir().value_or(*data_dir / "logs")};
    // Every folder this start writes, another user's among them (a run as
    // root over a user's folder, or with a user's HOME), is judged before
    // any is written: such a start leaves them all as they are, the
    // former identifier's folder unmoved.
    if (auto refusal = another_users_folder(start_folders(*data_dir, env))) {
        print_err(*refusal);
        return 1;
    }

    // Legacy data directories of the former identifier.
    if (auto base = user_data_dir()) migrate_legacy_data_dirs(*base, print_err);
    std::filesystem::path db_path = *data_dir / "ravelthorn.db";
    // The agents' conversations, code and paths: the folder and what the
    // application keeps there are the user's alone, an older installation's
    // included.
    if (auto created = create_private_directory(db_path.parent_path()); !created) {
        print_err(fmt::format("FATAL: Cannot create data directory {}: {}", debug_quote(data_dir->string()),
                              created.error().text()));
        return 1;
    }
    make_data_folder_private(db_path.parent_path(), print_err);
    if (!is_valid_utf8(db_path.native())) {
        print_err(fmt::format("FATAL: Database path contains invalid characters: {}", debug_quote(db_path.native())));
        return 1;
    }
    auto flags = std::make_shared<StartupFlags>(read_startup_flags(db_path));
    splash.set_progress(std::string(texts.at_9), 9);

    // Back up the database before opening (and possibly migrating) it. The
    // database, or the copy of it as it is now where that is made here, is
    // checked here; the copy's sync and its rename over the old backup (for
    // a write-ahead-log database the copying itself and the copy's check
    // first) finish on a thread of their own while start-up goes on. The
    // pending backup is declared before the database handle, so it is
    // waited for and let go after the handle when the run returns.
    // A database that is missing, empty or damaged while a backup is there
    // is not opened: the user's way back stays as it is, and so does the
    // database. Nor is one whose files keep it from being opened as they
    // stand (another user's log that it needs, a copy by hard links of a
    // database another process has open): nothing is changed.
    auto backup_warning = [&print_err](AppError const& error) {
        print_err(fmt::format("WARNING: Could not back up database before migration: {}", error.text()));
    };
    std::filesystem::path const backup_path = database_backup_path(db_path);
    PendingBackup pending_backup;
    if (auto backup = start_database_backup(db_path, backup_path, backup_warning); !backup) {
        backup_warning(backup.error());
    } else if (backup->unopenable) {
        print_err(fmt::format("FATAL: Cannot initialize database at {}: {}", debug_quote(db_path.native()),
                              *backup->unopenable));
        return 1;
    } else if (backup->refusal) {
        std::string const db_text = debug_quote(db_path.native());
        print_err(fmt::format("FATAL: Cannot initialize database at {}: {}. Nothing was changed and the backup {} is "
                              "kept; to go back to it, copy it to {}.",
                              db_text, *backup->refusal, debug_quote(backup_path.native()), db_text));
        return 1;
    } else {
        pending_backup = std::move(backup->pending);
    }
    splash.set_progress(std::string(texts.at_14), 14);

    // ---- The database: opening and start-up housekeeping ----
    // A first start places the image of an up-to-date file, whole, before
    // the opening sequence runs on it and finds nothing to do.
    auto opened = storage::open_main_database(
        db_path.native(), {storage::current_schema_statements(), &storage::current_database_image});
    if (!opened) {
        print_err(fmt::format("FATAL: Cannot initialize database at {}: {}", debug_quote(db_path.native()),
                              opened.error().message()));
        return 1;
    }
    // The one handle of the process; it lives until the run returns, before the log ends.
    std::shared_ptr<Database> const db = std::move(*opened);
    splash.set_progress(std::string(texts.at_19), 19);
    // The log file opens before the housekeeping and the crash recovery, so
    // that what they say (a wait for git runs of an earlier run among it)
    // is kept there too, with what start-up said before.
    install_log_file(env.log_dir, print_err);
    // This start's block of the log begins with its header.
    spdlog::info("{} {} starting", kAppName, kAppVersion);
    startup_lines.log_from_now();
    // A wait for git runs of an earlier run is shown on the splash for as
    // long as it lasts; the splash is kept painted meanwhile.
    bool wait_shown = false;
    GitRunWaitNotice const notice{
        .waiting =
            [&](std::size_t runs, std::chrono::milliseconds longest) {
                if (longest < kNoticeableWait) return;
                splash.set_progress(git_run_wait_text(texts, runs, longest), 19);
                wait_shown = true;
            },
        .over =
            [&] {
                if (wait_shown) splash.set_progress(std::string(texts.at_19), 19);
            },
    };
    std::optional<std::string> stopped;
    splash.paint_while([&] {
        run_startup_housekeeping(*db, *data_dir, print_err);
        stopped = run_crash_recovery(*db, *data_dir, {.log_dir = env.log_dir, .window_state_dir = env.data_dir},
                                     print_err, notice, [&] { return end_requests->requested(); });
    });
    if (stopped) {
        print_err(fmt::format("[startup] The start was ended by {} {}; the next start settles what is left",
                              end_requests->why(), *stopped));
        keep_clean_shutdown_fact(*flags);
        return 0;
    }
    // ---- end of the database block ----
    splash.set_progress(std::string(texts.at_24), 24);

    // The shell and its facilities. The threads GLib keeps come first: it
    // ends the process when it cannot make one later. A start that cannot
    // make the threads it needs says so and ends.
    auto cannot_start = [&print_err](std::string_view what, std::string const& why) {
        print_err(fmt::format("FATAL: Cannot start {}: {}", what, why));
        return 1;
    };
    if (auto glib = start_glib_threads(); !glib) return cannot_start("GLib's threads", glib.error());
    TaskPool pool(TaskPool::Options{.name = "pool", .panic_sink = record_panic});
    auto started_timers = TimerService::start(pool);
    if (!started_timers) return cannot_start("the timers", started_timers.error());
    TimerService& timers = **started_timers;
    std::unique_ptr<Shell> shell = make_shell(env);
    if (!shell) return 1;
    // Managed states, in their fixed order: the application state first. It
    // holds the database, the remote host, the project-context hook and the
    // start-up recovery flag that commands reach through it.
    auto app_state = std::make_shared<AppState>(db);
    auto project_context_manager = std::make_shared<project_context::ProjectContextManager>();
    project_context_manager->set_compiler(std::make_shared<project_context::compiler::ContextPacketCompiler>());
    project_context_manager->set_enrichment_pass(project_context::enrichment::enrichment_pass());
    app_state->project_context_manager = project_context_manager;
    app_state->command_gate_runs = orchestration::new_command_gate_registry();
    // Review sessions' events and private-review contexts come from one
    // registry of review gate bindings.
    auto review_gates = std::make_shared<orchestration::ReviewGateEventRegistry>();
    app_state->review_gate_sinks = review_gates;
    app_state->orchestration_agent_sessions =
        std::make_shared<orchestration_sessions::LiveOrchestrationAgentSessionRegistry>();
    shell->states().manage(std::move(app_state));
    shell->states().manage<PrivateReviewContextSource>(review_gates);
    shell->states().manage<ManagedToolPermissionEvaluator>(
        std::make_shared<orchestration_sessions::OrchestrationToolPermissionEvaluator>());
    shell->states().manage<agents::ManagedAgentEventObserver>(
        std::make_shared<orchestration_sessions::ManagedTurnEventObserver>());
    shell->states().manage(std::make_shared<TeamRegistry>());
    auto language_services = std::make_shared<LanguageServiceManager>(
        std::make_shared<language_services::ClientRuntime const>(language_services::ClientRuntime{
            pool, timers, agents::ChildReaper(std::make_shared<agents::LedgerRegistrar>())}));
    shell->states().manage(language_services);
    auto terminals = std::make_shared<TerminalPool>(pool);
    shell->states().manage(terminals);
    shell->states().manage(std::make_shared<disk_cleanup::CleanupPreviewRegistry>());
    auto cloud_services = cloud::make_cloud_services(*data_dir);
    shell->states().manage(cloud_services);
    auto collaboration = task_collaboration::make_task_collaboration_services(
        cloud_services, db, task_board_sync::make_board_synchronisation);
    shell->states().manage(collaboration);
    auto shutdown_services = std::make_shared<ShutdownServices>();
    shutdown_services->shutdown_language_services = [language_services] { language_services->shutdown_all(); };
    auto preview = std::make_shared<PreviewState>();
    shutdown_services->close_all_terminals = [terminals, preview]() -> std::expected<void, std::string> {
        preview->end_all_work();  // the dev servers' terminals close next
        if (auto closed = terminals->close_all_terminals(); !closed) return std::unexpected(closed.error().message());
        return {};
    };
    shutdown_services->shutdown_project_context = [](ProjectContextHook& hook) {
        if (auto* manager = dynamic_cast<project_context::ProjectContextManager*>(&hook)) manager->shut_down();
    };
    shutdown_services->stop_mcp_bridge = [](McpBridge& bridge) { bridge.stop(); };
    shutdown_services->stop_harvest_watchers = [](HarvestWatcherRegistry& watchers) {
        recall::stop_all_harvest_watchers(watchers);
    };
    shell->states().manage(std::move(shutdown_services));
    std::shared_ptr<ResourceGovernorSignals> governor_signals = std::make_shared<ForwardingGovernorSignals>(
        [m = project_context_manager](bool asleep) { m->governor().set_system_asleep(asleep); },
        [m = project_context_manager](bool on) { m->governor().set_low_power_mode(on); },
        [m = project_context_manager](std::uint8_t level) { m->governor().set_thermal_pressure(level); });
    shell->states().manage(std::move(governor_signals));
    shell->states().manage(std::make_shared<SplashState>(SplashState{splash}));
    shell->states().manage(flags);
    shell->states().manage(preview);
    shell->states().manage(std::make_shared<providers::ProviderCatalogCache>());
    shell->states().manage(std::make_shared<agents::acp::opencode::ModelListCache>());
    shell->states().manage(std::make_shared<agents::acp::opencode::OpenCodeConfigLocks>());
    shell->states().manage(std::make_shared<session::ActiveHandoverRegistry>());
    shell->states().manage(std::make_shared<agents::SessionEventListeners>());
    shell->set_window_event_handler(
        [&shell](std::string const& label, WindowEvent event) { handle_window_event(*shell, label, event); });
    shell->set_menu(build_app_menu());
    shell->set_menu_handler([&shell](std::string const& id) { handle_menu_event(*shell, id); });

    CommandRegistry registry;
    register_all_commands(registry);
    Dispatcher dispatcher(registry, *shell, pool, record_panic);
    auto started_lane = DispatchLane::start(dispatcher);
    if (!started_lane) return cannot_start("the dispatcher lane", started_lane.error());
    DispatchLane& lane = **started_lane;
    shell->set_invocation_handler([&lane](Invocation inv) { lane.submit(std::move(inv)); });
    ShellHandOver const hand_over{end_requests};
    end_requests->hand_to(*shell);
    end_watch.reset();  // the shell's reader hears its input's end from now on

    splash.end_pumping();
    int code = shell->run([&](RunEvent event) {
        switch (event) {
        case RunEvent::Ready:
            run_setup_routine(SetupInputs{*shell, pool, timers, splash, std::string(texts.at_28)});
            shell->setup_finished();
            break;
        case RunEvent::ExitRequested:
            run_exit_request(*shell, pool);
            break;
        case RunEvent::Exit:
            break;
        }
    });
    lane.stop();
    // The last act, once no call can start anything more: every process this
    // instance still owns is settled.
    run_final_settlement();
    // The background loops end before the pool and the log go away.
    if (auto gc = shell->state<worktree::WorktreeGcSchedule>()) gc->stop();
    if (auto watchdog = shell->state<commands::orchestration::OrchestrationBudgetWatchdog>()) watchdog->stop();
    if (auto servers = shell->state<approval::LocalServers>()) servers->stop();
    timers.shutdown();
    pool.shutdown();
    return code;
}

}  // namespace

int run_application(ExitSignals& exit_signals, ShellFactory const& make_shell, SplashWindowFactory const& make_splash,
                    StartEndWatch const& watch_start_end) {
    // What start-up says goes to standard error, and to the log file too
    // once that is open.
    StartupLines startup_lines;
    int const code = run_holding_the_log(startup_lines, exit_signals, make_shell, make_splash, watch_start_end);
    // Every holder of the log has let go of it: the log ends last.
    spdlog::shutdown();
    return code;
}

}  // namespace ravel
