/*
 * Starts, stops and reports a project's dev server, with the shared dev_servers map, keyed by
 * project path, as the record of what runs. A start creates the terminal, writes a Scanning
 * record, connects the terminal's output to a channel and hands both to port detection on the task
 * pool, which later updates the same record. A stop closes the terminals first and erases the
 * record afterwards. Each access to the map takes its lock briefly, and terminals are created and
 * closed outside it.
 */
#include "preview/dev_server/dev_servers.h"

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "json/json.h"
#include "platform/shell.h"
#include "preview/dev_server/port_detector.h"
#include "runtime/task_pool.h"
#include "terminal/terminal_commands.h"
#include "terminal/terminal_pool.h"

namespace ravel::preview {

namespace {

// Returns a copy so that callers can work on without the lock. The map may change meanwhile, which
// is why forget_record compares the terminal id before erasing.
std::optional<DevServerInfo> record_of(PreviewState& preview, std::string const& project_path) {
    auto servers = preview.dev_servers->lock();
    auto it = servers->find(project_path);
    if (it == servers->end()) return std::nullopt;
    return it->second;
}

// Removes the record only while it still names this terminal, so a record a
// newer start wrote meanwhile stays.
void forget_record(PreviewState& preview, std::string const& project_path, std::string const& terminal_id) {
    auto servers = preview.dev_servers->lock();
    if (auto it = servers->find(project_path); it != servers->end() && it->second.terminal_id == terminal_id)
        servers->erase(it);
}

}  // namespace

std::expected<std::string, std::string> start_dev_server(DevServerServices services, std::string const& project_path,
                                                         std::optional<std::string> const& dev_command,
                                                         std::optional<std::uint16_t> dev_port) {
    std::string const session_id = dev_server_session_id(project_path);
    // Lives until the function returns, so it spans the check of the old record, the closing of
    // its terminals and the writing of the new record.
    auto guard = acquire_terminal_mutation_guard(services.state, session_id, project_path);
    if (!guard) return std::unexpected(guard.error());

    // A server that is scanning or detected is kept even when this call names another command or
    // port; both are then ignored.
    if (auto running = record_of(services.preview, project_path);
        running && (running->status == DevServerStatus::Scanning || running->status == DevServerStatus::Detected))
        return running->terminal_id;

    if (auto stale = record_of(services.preview, project_path)) {
        spdlog::info("[preview] Cleaning up stale dev server for {} (status: {}, terminal: {})", project_path,
                     dev_server_status_debug(stale->status), stale->terminal_id);
        // Closing comes before forgetting: if it fails, the record stays and still holds the
        // session id that a later start or stop needs to try again.
        if (auto closed = services.terminals.close_all_for_session(stale->synthetic_session_id); !closed)
            return std::unexpected(
                "The previous dev server could not be stopped safely; its retryable state was retained: " +
                closed.error().message());
        forget_record(services.preview, project_path, stale->terminal_id);
    }

    auto [program, arguments] = split_dev_command(dev_command);
    auto terminal_id =
        services.terminals.create_terminal(services.app, session_id, project_path, program, arguments);
    if (!terminal_id) return std::unexpected(terminal_id.error().message());

    {
        // The record must exist before detection is spawned, because the watchdog there cancels a
        // run whose project has no record. Port and URL stay empty until a port is confirmed.
        auto servers = services.preview.dev_servers->lock();
        (*servers)[project_path] = DevServerInfo{*terminal_id, session_id, std::nullopt, std::nullopt,
                                                 DevServerStatus::Scanning};
    }

    // The terminal's output reaches the detection from here on.
    auto output = std::make_shared<Channel<std::string>>();
    // The listener shares ownership of the channel, so it stays valid for as long as either side
    // uses it. The result of try_send is dropped: a chunk the channel refuses is lost without an
    // error.
    std::uint32_t const listener = services.app.listen(
        "terminal-output-" + *terminal_id, [output](Json const& payload) {
            (void)output->try_send(payload.is_string() ? payload.get<std::string>() : dump_json(payload));
        });
    // Shell and pool go in as plain pointers and must outlive the detection. Without a process id
    // the run skips its process scan; the listener id lets the run unsubscribe when it ends.
    DetectionInput input{&services.app,
                         &services.pool,
                         services.preview.dev_servers,
                         project_path,
                         *terminal_id,
                         dev_port,
                         services.terminals.terminal_pid(*terminal_id),
                         output,
                         listener};
    services.pool.spawn([input = std::move(input), settings = services.detection]() mutable {
        run_port_detection(std::move(input), std::move(settings));
    });
    spdlog::info("Started dev server for {} (terminal: {}, session: {})", project_path, *terminal_id, session_id);
    return *terminal_id;
}

std::expected<void, std::string> stop_dev_server(TerminalPool& terminals, PreviewState& preview,
                                                 std::string const& project_path) {
    auto record = record_of(preview, project_path);
    if (!record) return {};
    if (auto closed = terminals.close_all_for_session(record->synthetic_session_id); !closed)
        return std::unexpected("Dev server shutdown could not be confirmed; retry state was retained: " +
                               closed.error().message());
    // Erasing the record is also what tells a detection still running to end, as its watchdog
    // looks for the project's entry.
    forget_record(preview, project_path, record->terminal_id);
    spdlog::info("Stopped dev server for {}", project_path);
    return {};
}

std::optional<DevServerInfo> get_dev_server_status(PreviewState& preview, std::string const& project_path) {
    return record_of(preview, project_path);
}

}  // namespace ravel::preview
