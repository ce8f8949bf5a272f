#include "app/startup.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "app/command_table.h"
#include "app/panic_hook.h"
#include "core/app_info.h"
#include "core/app_paths.h"
#include "core/text.h"
#include "lifecycle/clean_shutdown.h"
#include "platform/shell.h"
#include "platform/signals.h"
#include "remote/remote_host.h"
#include "runtime/task_pool.h"
#include "runtime/timer_service.h"
#include "settings/project_context_hook.h"
#include "settings/remote_access.h"
#include "shell/command_registry.h"
#include "shell/dispatch_lane.h"

namespace ravel {

namespace {

// Messages printed before the log file exists go to standard error.
void print_err(std::string const& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

void install_log_file(std::filesystem::path const& log_dir) {
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    try {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((log_dir / "ravelthorn.log").string());
        auto logger = std::make_shared<spdlog::logger>("ravelthorn", sink);
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);
        spdlog::set_default_logger(logger);
    } catch (std::exception const& e) {
        print_err(fmt::format("[startup] could not open the log file: {}", e.what()));
    }
}

}  // namespace

int run_application(ShellFactory const& make_shell) {
    prepare_process_signals();
    install_panic_hook();

    // The application data directory.
    auto data_dir = app_data_dir();
    if (!data_dir) {
        print_err("FATAL: Cannot determine data directory. Ensure your home directory exists.");
        return 1;
    }
    std::filesystem::path db_path = *data_dir / "ravelthorn.db";
    std::error_code ec;
    std::filesystem::create_directories(db_path.parent_path(), ec);
    if (ec) {
        print_err(fmt::format("FATAL: Cannot create data directory {}: {}", debug_quote(data_dir->string()),
                              os_error_text(ec)));
        return 1;
    }
    if (!is_valid_utf8(db_path.native())) {
        print_err(fmt::format("FATAL: Database path contains invalid characters: {}", debug_quote(db_path.native())));
        return 1;
    }
    auto flags = std::make_shared<StartupFlags>(take_clean_shutdown_marker(clean_shutdown_marker_path(db_path)));

    // The shell and its facilities.
    ShellEnvironment env{profile_app_data_dir().value_or(*data_dir), app_log_dir().value_or(*data_dir / "logs")};
    install_log_file(env.log_dir);

    TaskPool pool(TaskPool::Options{.name = "pool", .panic_sink = record_panic});
    TimerService timers(pool);
    std::unique_ptr<Shell> shell = make_shell(env);
    shell->states().manage(flags);
    // Until the application state exists, the remote host and the hook that
    // settings writes notify are managed states of their own; the hook does
    // nothing until project context provides one.
    auto remote_host = std::make_shared<RemoteHost>();
    shell->states().manage(remote_host);
    shell->states().manage(std::make_shared<ProjectContextHook>());

    CommandRegistry registry;
    register_all_commands(registry);
    Dispatcher dispatcher(registry, *shell, pool, record_panic);
    DispatchLane lane(dispatcher);
    shell->set_invocation_handler([&lane](Invocation inv) { lane.submit(std::move(inv)); });
    start_exit_signal_thread([&shell](int) { shell->request_exit(0); });

    bool exit_handled = false;
    int code = shell->run([&](RunEvent event) {
        switch (event) {
        case RunEvent::Ready:
            spdlog::info("{} {} starting", kAppName, kAppVersion);
            load_remote_flag(*remote_host);
            shell->setup_finished();
            break;
        case RunEvent::ExitRequested:
            if (exit_handled) break;
            exit_handled = true;
            spdlog::info("[exit] exit requested");
            write_clean_shutdown_marker(flags->marker_path);
            break;
        case RunEvent::Exit:
            break;
        }
    });
    lane.stop();
    timers.shutdown();
    spdlog::shutdown();
    return code;
}

}  // namespace ravel
