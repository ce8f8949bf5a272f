/*
 * Finds the port a dev server listens on by running several searches at once and taking the first
 * port that answers a probe. The searches read terminal output, list the process's ports, try the
 * configured port and try common ports; they share one Run and feed confirmed ports into its
 * winners channel. The main loop waits there until a deadline that new output can move, then marks
 * the project's record Detected or Failed and emits the matching event. Cancellation goes through
 * one stop source, which wakes sleeping tasks, closes the output channel and wakes the main loop.
 */
#include "preview/dev_server/port_detection.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/json.h"
#include "platform/shell.h"
#include "preview/dev_server/port_detector.h"
#include "runtime/task_pool.h"
#include "terminal/dev_server_url.h"

namespace ravel::preview {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A confirmed port; port 0 only wakes the main loop on cancellation.
struct Winner {
    std::uint16_t port = 0;
    std::string url;
    // Points to a string literal named by the search that found the port, so it needs no owner; it
    // is used for the log.
    char const* source = "";
};

// What the run's tasks share.
struct Run {
    DetectionInput input;
    DetectionSettings settings;
    Clock::time_point started_at = Clock::now();
    // Milliseconds from started_at to the latest output chunk; 0 means that no output has come
    // yet.
    std::atomic<std::uint64_t> last_output_ms{0};
    std::mutex occupied_mutex;
    std::set<std::uint16_t> occupied;  // guarded by occupied_mutex
    // Set by the dev-server-closed listener. It ends the process scan and changes the choice of
    // common ports, but does not cancel the run.
    std::atomic<bool> server_closed{false};
    std::stop_source cancel;
    Channel<Winner> winners;
    // Declared last and so destroyed first, while the channels its callback uses still exist.
    std::optional<std::stop_callback<std::function<void()>>> on_cancel;

    // Sleeps for d unless the run is cancelled first; false when cancelled.
    bool sleep(milliseconds d) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is constantly false, so a spurious wakeup does not cut the sleep short;
        // only the timeout or a stop request ends it. The mutex guards no data and is there
        // because the wait needs one.
        cv.wait_for(lock, cancel.get_token(), d, [] { return false; });
        return !cancel.stop_requested();
    }

    void progress(std::string_view stage, std::string message, std::optional<std::uint16_t> port) {
        Json payload = Json::object();
        payload["projectPath"] = input.project_path;
        payload["stage"] = std::string(stage);
        payload["message"] = std::move(message);
        payload["port"] = port ? Json(*port) : Json(nullptr);
        (void)input.app->try_emit("dev-server-progress", payload);
    }

    bool probe(std::uint16_t port) { return settings.probe ? settings.probe(port) : probe_port(port); }
};

// Probes the port until it answers or the run is cancelled.
void confirm_and_announce(std::shared_ptr<Run> const& run, std::uint16_t port, char const* source) {
    std::size_t attempt = 0;
    auto const& delays = run->settings.probe_delays;
    for (;;) {
        if (run->cancel.stop_requested()) return;
        // The wait comes before each probe, the first included, and the last delay repeats: with
        // delays of 100 and 500 ms the waits are 100, 500, 500 and so on.
        milliseconds delay = delays.empty() ? milliseconds(0) : delays[std::min(attempt, delays.size() - 1)];
        if (!run->sleep(delay)) return;
        if (run->probe(port)) {
            (void)run->winners.send(Winner{port, fmt::format("http://localhost:{}", port), source});
            return;
        }
        if (attempt < delays.size()) ++attempt;
    }
}

// Each port gets a task of its own, so a port that never answers does not hold up the search that
// found it. The task's copy of the pointer keeps the run alive.
void spawn_confirmation(std::shared_ptr<Run> const& run, std::uint16_t port, char const* source) {
    run->input.pool->spawn([run, port, source] { confirm_and_announce(run, port, source); });
}

void output_layer(std::shared_ptr<Run> const& run) {
    std::set<std::uint16_t> handled;
    // Ends when recv yields nothing, which the cancel callback brings about by closing the
    // channel.
    while (auto chunk = run->input.output->recv()) {
        if (run->cancel.stop_requested()) return;
        auto const elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - run->started_at).count();
        // At least 1 is stored, because 0 stands for no output; a chunk arriving within the first
        // millisecond would otherwise not count.
        run->last_output_ms.store(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(elapsed)));
        std::string_view rest = *chunk;
        for (;;) {
            auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            // Occupied ports are noted before the URL scan, so a line that reports a port as taken
            // already keeps that port from being probed below.
            if (auto taken = extract_occupied_port(line)) {
                std::lock_guard lock(run->occupied_mutex);
                run->occupied.insert(*taken);
            }
            // A port enters handled before the occupied check, so this search considers it once,
            // whether it is probed or passed over.
            if (auto found = scan_for_dev_server_url(line); found && handled.insert(found->port).second) {
                bool occupied = false;
                {
                    std::lock_guard lock(run->occupied_mutex);
                    occupied = run->occupied.contains(found->port);
                }
                if (!occupied) {
                    run->progress("probing",
                                  fmt::format("Detected port {} in dev-server output, verifying\u2026", found->port),
                                  found->port);
                    spawn_confirmation(run, found->port, "output");
                }
            }
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
}

void process_layer(std::shared_ptr<Run> const& run) {
    std::set<std::uint16_t> handled;
    // Requires a child_pid; the caller spawns this search only when there is one.
    std::uint32_t const pid = *run->input.child_pid;
    while (run->sleep(run->settings.lsof_every)) {
        if (run->server_closed.load()) return;
        // The scan repeats because a server may open its port long after its process starts. A
        // scan_pid function in the settings replaces the real scan.
        auto ports = run->settings.scan_pid ? run->settings.scan_pid(pid) : scan_pid_ports(pid);
        for (auto port : ports) {
            if (!handled.insert(port).second) continue;
            run->progress("lsof", fmt::format("Dev-server process is listening on port {}, verifying\u2026", port),
                          port);
            spawn_confirmation(run, port, "lsof");
        }
    }
}

void configured_layer(std::shared_ptr<Run> const& run) {
    std::uint16_t const port = *run->input.expected_port;
    run->progress("probing", fmt::format("Probing template-configured port {}\u2026", port), port);
    // Probes in this same task, since this search has a single port and nothing else to do
    // meanwhile.
    confirm_and_announce(run, port, "expected");
}

void common_port_layer(std::shared_ptr<Run> const& run) {
    std::set<std::uint16_t> handled;
    while (run->sleep(run->settings.range_every)) {
        std::set<std::uint16_t> occupied;
        {
            std::lock_guard lock(run->occupied_mutex);
            occupied = run->occupied;
        }
        // The targets are worked out anew each round, as the closed flag and the occupied set can
        // change between rounds.
        auto plan = layer3_targets(run->server_closed.load(), occupied, run->input.expected_port);
        for (auto port : plan.targets) {
            // The skip test comes first, so a skipped port is not marked as handled and can still
            // be probed in a later round.
            if (plan.skip.contains(port) || !handled.insert(port).second) continue;
            run->progress("range", fmt::format("Probing common dev-server port {} ({})\u2026", port, plan.label), port);
            spawn_confirmation(run, port, "range");
        }
    }
}

// Ends the run within one period once the project's record is gone.
void watchdog(std::shared_ptr<Run> const& run) {
    while (run->sleep(run->settings.watchdog_every)) {
        bool present = false;
        {
            auto servers = run->input.dev_servers->lock();
            present = servers->contains(run->input.project_path);
        }
        if (!present) {
            // Runs the cancel callback on this thread, after the lock on the records has been
            // released.
            run->cancel.request_stop();
            return;
        }
    }
}

// Without output the soft deadline holds; with output the run gets after_output more time, kept
// between the soft and hard deadlines. If these were 30 s soft, 120 s hard and 20 s after output,
// output at 5 s gives 30 s, at 50 s gives 70 s and at 110 s gives 120 s.
Clock::time_point deadline_of(Run const& run) {
    auto const soft = run.started_at + run.settings.soft_deadline;
    auto const hard = run.started_at + run.settings.hard_deadline;
    std::uint64_t const last = run.last_output_ms.load();
    if (last == 0) return soft;
    auto extended = run.started_at + milliseconds(last) + run.settings.after_output;
    // The upper bound is raised to soft where hard is smaller, since std::clamp is undefined when
    // its bounds are reversed.
    return std::clamp(extended, soft, std::max(soft, hard));
}

std::uint64_t elapsed_seconds(Run const& run) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - run.started_at).count());
}

}  // namespace

// Occupies its pool task until a port wins, the run is cancelled or the deadline passes. Each of
// these ends calls end_run, so the other tasks stop and the listeners are removed.
void run_port_detection(DetectionInput input, DetectionSettings settings) {
    spdlog::info("[preview] Port detection task started for {} (terminal: {}, expected_port: {}, child_pid: {})",
                 input.project_path, input.terminal_id,
                 input.expected_port ? fmt::format("Some({})", *input.expected_port) : "None",
                 input.child_pid ? fmt::format("Some({})", *input.child_pid) : "None");
    // Shared because the tasks spawned below can still be finishing when this function returns.
    auto run = std::make_shared<Run>();
    run->input = std::move(input);
    run->settings = std::move(settings);
    Shell& app = *run->input.app;
    std::weak_ptr<Run> weak = run;
    // The callback is a member of the run, so it holds a raw pointer: a shared one would make the
    // run own itself and never be freed. The empty Winner it sends wakes the main loop.
    run->on_cancel.emplace(run->cancel.get_token(), std::function<void()>([raw = run.get()] {
                               raw->input.output->close();
                               (void)raw->winners.try_send(Winner{});
                           }));
    // Holds the run weakly, so a registered listener does not keep it alive, and compares terminal
    // ids because the event may concern another project's server.
    std::uint32_t const closed_listener = app.listen("dev-server-closed", [weak](Json const& payload) {
        auto run = weak.lock();
        if (!run || !payload.is_object()) return;
        auto id = payload.find("terminalId");
        if (id != payload.end() && id->is_string() && id->get<std::string>() == run->input.terminal_id)
            run->server_closed.store(true);
    });
    auto end_run = [&] {
        run->cancel.request_stop();
        if (run->input.output_listener) app.unlisten(*run->input.output_listener);
        app.unlisten(closed_listener);
    };

    TaskPool& pool = *run->input.pool;
    pool.spawn([run] { watchdog(run); });
    run->progress("scanning", "Scanning terminal output and ports for dev-server URL\u2026", std::nullopt);
    pool.spawn([run] { output_layer(run); });
    if (run->input.child_pid) pool.spawn([run] { process_layer(run); });
    if (run->input.expected_port) pool.spawn([run] { configured_layer(run); });
    pool.spawn([run] { common_port_layer(run); });

    auto const& project = run->input.project_path;
    for (;;) {
        // Read anew each round, so output that arrived during the last wait can extend the run.
        auto const deadline = deadline_of(*run);
        if (Clock::now() >= deadline) break;
        auto next = run->winners.recv_until(deadline);
        if (!next) continue;  // the deadline passed (perhaps moved by new output)
        // The stop flag is checked as well as the port, so a real winner queued before a
        // cancellation is not announced.
        if (run->cancel.stop_requested() || next->port == 0) {
            spdlog::debug("[preview] Detection cancelled for {}", project);
            end_run();
            return;
        }
        // Stops the other searches before announcing, so later confirmations are no longer read.
        end_run();
        bool present = false;
        {
            auto servers = run->input.dev_servers->lock();
            present = servers->contains(project);
        }
        if (!present) {
            spdlog::debug("Project {} closed before emit; dropping winner", project);
            return;
        }
        spdlog::info("Dev server confirmed on port {} for {} (source={}, elapsed={}s)", next->port, project,
                     next->source, elapsed_seconds(*run));
        {
            auto servers = run->input.dev_servers->lock();
            // Looks the project up again because the lock was released after the check above;
            // find, unlike operator[], does not bring back a record erased in between.
            if (auto it = servers->find(project); it != servers->end()) {
                it->second.port = next->port;
                it->second.url = next->url;
                it->second.status = DevServerStatus::Detected;
            }
        }
        Json ready = Json::object();
        ready["port"] = next->port;
        ready["url"] = next->url;
        ready["terminalId"] = run->input.terminal_id;
        ready["projectPath"] = project;
        if (auto sent = app.try_emit("dev-server-ready", ready); !sent)
            spdlog::warn("[preview] Failed to emit dev-server-ready: {}", sent.error());
        return;
    }

    end_run();
    bool present = false;
    {
        auto servers = run->input.dev_servers->lock();
        present = servers->contains(project);
    }
    // A missing record means the project's server was stopped, so the timeout is not reported as
    // an error.
    if (!present) return;
    spdlog::warn("Failed to detect dev server port for {} (terminal: {}, elapsed: {}s)", project,
                 run->input.terminal_id, elapsed_seconds(*run));
    {
        auto servers = run->input.dev_servers->lock();
        // A Failed record stays in the map; the next start_dev_server treats it as stale, closes
        // its terminals and replaces it.
        if (auto it = servers->find(project); it != servers->end()) it->second.status = DevServerStatus::Failed;
    }
    Json error = Json::object();
    error["message"] = "Could not detect dev server port. Try entering the URL manually.";
    error["projectPath"] = project;
    if (auto sent = app.try_emit("dev-server-error", error); !sent)
        spdlog::warn("[preview] Failed to emit dev-server-error: {}", sent.error());
}

}  // namespace ravel::preview
