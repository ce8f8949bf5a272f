/*
 * Starts a language server as a contained child process, performs the initialize handshake and
 * looks after the connection until it ends. Copies of a client share one ClientInner, and the
 * three pool tasks and the monitor timer each hold a copy, which keeps that state alive while they
 * run. The writer task drains a bounded channel into the server's input, the reader task passes
 * each frame to handle_incoming, and the stderr task keeps the latest lines for failure messages.
 * Whichever path first turns the open flag to false fails the pending requests and reports the
 * end; the stopping and shutting_down flags settle who reaps the process and whether a failure is
 * reported at all.
 */
#include "language_services/client.h"

#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "approval/absolute_url.h"
#include "core/app_info.h"
#include "core/text.h"
#include "language_services/transport.h"
#include "agents/ledger_registrar.h"
#include "process/child_environment.h"
#include "process/contained_spawn.h"
#include "process/family_lock.h"
#include "process/login_path.h"
#include "runtime/task_pool.h"
#include "runtime/timer_service.h"

namespace ravel::language_services {

namespace {

namespace fs = std::filesystem;
using pid_tracker::OwnedProcessKind;

constexpr std::chrono::milliseconds kMonitorInterval{200};
constexpr std::string_view kDirectChildFallbackLabel = "language-server direct-child fallback";
constexpr std::chrono::milliseconds kStderrDrainWait{100};

// This process's environment with PATH replaced by the login-shell PATH.
std::vector<std::string> server_environment() { return inherited_environment_with_path(login_shell_path()); }

// The "initialize" parameters, keys in the protocol's usual order.
Json initialize_params(std::string const& root_uri, std::string const& workspace_name) {
    Json client_info = Json::object();
    client_info["name"] = kAppName;
    client_info["version"] = kAppVersion;

    Json folder = Json::object();
    folder["uri"] = root_uri;
    folder["name"] = workspace_name;

    Json workspace = Json::object();
    // A capability set to true invites the server to use it: with configuration it may send
    // workspace/configuration requests and wait for the answers. Add one only together with the
    // code that handles it.
    workspace["configuration"] = true;
    workspace["workspaceFolders"] = true;
    workspace["applyEdit"] = false;

    Json text_document = Json::object();
    text_document["publishDiagnostics"] = Json::object({{"relatedInformation", true}, {"versionSupport", true}});
    text_document["completion"] = Json::object({{"completionItem", Json::object({{"snippetSupport", true}})}});
    text_document["hover"] = Json::object({{"contentFormat", Json::array({"markdown", "plaintext"})}});
    text_document["definition"] = Json::object({{"linkSupport", true}});
    text_document["documentSymbol"] = Json::object({{"hierarchicalDocumentSymbolSupport", true}});

    Json capabilities = Json::object();
    capabilities["workspace"] = std::move(workspace);
    capabilities["textDocument"] = std::move(text_document);
    capabilities["window"] = Json::object({{"workDoneProgress", true}});

    Json params = Json::object();
    // The protocol gives servers this id so that they can watch the process and exit once it is
    // gone.
    params["processId"] = static_cast<std::int64_t>(::getpid());
    params["clientInfo"] = std::move(client_info);
    params["rootUri"] = root_uri;
    // The single folder carries the same URI as rootUri; servers that know workspaceFolders prefer
    // it, older ones read rootUri.
    params["workspaceFolders"] = Json::array({std::move(folder)});
    params["capabilities"] = std::move(capabilities);
    params["initializationOptions"] = nullptr;
    return params;
}

}  // namespace

// The spawn, the monitor and the reap build their label here, so one server goes by one text in
// all of them, such as "language-server:go".
std::string server_process_label(std::string_view server_id) { return fmt::format("language-server:{}", server_id); }

std::string ClientError::message() const {
    switch (kind_) {
    case Kind::Spawn: return fmt::format("language server process could not start: {}", text_);
    case Kind::Closed: return "language server transport is closed";
    case Kind::TooManyPending: return "language server has too many pending requests";
    case Kind::Cancelled: return "language server request was cancelled";
    case Kind::Rpc: return fmt::format("language server RPC error {}: {}", code_, text_);
    case Kind::Timeout: return "language server request timed out";
    case Kind::Protocol: return fmt::format("language server protocol error: {}", text_);
    }
    // Reached only if kind_ holds none of the listed values. Leaving out a default label lets the
    // compiler warn when a new Kind has no case.
    return "language server transport is closed";
}

// Cleanup depends on how far the start has come: before containment only the direct child can be
// cleaned up, after it the whole tree can be ended, and once connect has run force_stop does it
// all. A new step must use the cleanup of its own stage. The call blocks for the handshake, up to
// initialize_time_limit for the reply.
ClientResult<LanguageServerClient> LanguageServerClient::spawn(std::shared_ptr<ClientRuntime const> runtime,
                                                               std::string server_id, fs::path workspace,
                                                               ServerCandidate const& candidate,
                                                               LanguageServiceEvents events,
                                                               std::string const& session_id,
                                                               std::string const& language_id) {
    std::string const label = server_process_label(server_id);
    agents::ChildReaper const& reaper = runtime->reaper;

    SpawnOptions options;
    options.argv.push_back(candidate.program.native());
    for (auto const& arg : candidate.args) options.argv.push_back(arg);
    options.env = server_environment();
    options.cwd = workspace;
    options.in = options.out = options.err = Stdio::Pipe;
    options.new_process_group = true;
    // Recorded below: its group holds this instance's family lock.
    pid_tracker::hand_family_lock(options);
    auto started = ravel::spawn(options);
    if (!started) return std::unexpected(ClientError::spawn(started.error().text()));
    Child child = std::move(*started);

    auto tree = attach_owned_process_tree(child);
    if (!tree) {
        // No registration exists yet, hence the nullptr.
        reaper.cleanup_spawned_child(child, label, nullptr);
        return std::unexpected(
            ClientError::spawn(fmt::format("could not contain language server process tree: {}", tree.error())));
    }
    auto registration =
        reaper.register_spawned_workspace_child(child, OwnedProcessKind::LanguageServerGroup, workspace, label);
    if (!registration) {
        (void)tree->terminate();
        return std::unexpected(ClientError::spawn(registration.error()));
    }

    // The tree and the child slot are shared because a detached reap may still be using them after
    // its caller has stopped waiting.
    auto contained = std::make_shared<agents::OwnedContainedTree const>(std::move(*tree));
    // The pipe ends and the pid are taken while child is still local; after the move into the slot
    // they could be reached only under its lock.
    UniqueFd server_stdin = std::move(child.stdin_pipe());
    UniqueFd server_stdout = std::move(child.stdout_pipe());
    UniqueFd server_stderr = std::move(child.stderr_pipe());
    auto const pid = static_cast<std::uint32_t>(child.pid());
    auto slot = std::make_shared<agents::ChildSlot>(std::optional<Child>(std::move(child)));
    for (auto [fd, name] : {std::pair{&server_stdin, "stdin"}, {&server_stdout, "stdout"}, {&server_stderr, "stderr"}}) {
        if (fd->valid()) continue;
        std::optional<Child> taken;
        {
            auto guard = slot->lock();
            taken = std::move(*guard);
            // A moved-from optional still holds a value, so the reset is what marks the slot as
            // empty.
            guard->reset();
        }
        if (taken) reaper.cleanup_contained_spawned_child(*taken, **registration, *contained, label);
        return std::unexpected(ClientError::spawn(fmt::format("language server {} was not captured", name)));
    }

    // The arguments are moved away here, so the code below asks the client for the workspace and
    // the runtime. The tasks are already running when this returns, as the handshake needs both
    // writer and reader.
    LanguageServerClient client =
        connect(std::move(runtime), std::move(server_id), std::move(workspace), std::move(events), session_id,
                language_id, std::move(server_stdin), std::move(server_stdout), std::move(server_stderr),
                ClientProcess{std::move(slot), std::move(*registration), std::move(contained), pid});

    // From here on every failure stops the server before it is reported.
    auto root_uri = approval::path_to_file_url(client.workspace(), /*directory=*/true);
    if (!root_uri) {
        client.force_stop();
        return std::unexpected(ClientError::protocol("workspace path cannot be represented as a URI"));
    }
    // The protocol wants the reply to "initialize" before the client sends "initialized" or any
    // other request.
    if (auto initialized =
            client.request_with_timeout("initialize", initialize_params(*root_uri, client.workspace_name()),
                                        client.inner_->runtime->initialize_time_limit);
        !initialized) {
        // shutting_down is not set here, so besides the returned error the session also gets a
        // Failed status from mark_closed.
        client.force_stop();
        return std::unexpected(initialized.error());
    }
    if (auto notified = client.notify("initialized", Json::object()); !notified) {
        client.force_stop();
        return std::unexpected(notified.error());
    }
    return client;
}

// Works on bare pipes too: without a process there is no monitor, pid() is empty and a reap counts
// as done.
LanguageServerClient LanguageServerClient::connect(std::shared_ptr<ClientRuntime const> runtime,
                                                   std::string server_id, fs::path workspace,
                                                   LanguageServiceEvents events, std::string const& session_id,
                                                   std::string const& language_id, UniqueFd server_stdin,
                                                   UniqueFd server_stdout, UniqueFd server_stderr,
                                                   std::optional<ClientProcess> process) {
    auto inner = std::make_shared<ClientInner>();
    inner->runtime = std::move(runtime);
    inner->events = std::move(events);
    inner->server_id = std::move(server_id);
    // Must come before the next line, which moves the workspace away.
    inner->workspace_path = utf8_lossy(workspace.native());
    inner->workspace = std::move(workspace);
    inner->outbound = std::make_shared<Channel<Outbound>>(kOutboundCapacity);
    // The session and the process are stored before the tasks start, because a task can fail at
    // once and its failure path reads both.
    inner->sessions.with([&](auto& sessions) { sessions[session_id].insert(language_id); });
    inner->process = std::move(process);
    LanguageServerClient client(std::move(inner));
    client.start_tasks(std::move(server_stdin), std::move(server_stdout), std::move(server_stderr));
    // monitor_tick dereferences the process without a check, so it must not be scheduled for a
    // client that has none.
    if (client.inner_->process) client.schedule_monitor();
    return client;
}

std::string LanguageServerClient::workspace_name() const {
    std::string last;
    // Keeps the last real component: "/work/app/" yields "/", "work", "app" and an empty one,
    // giving "app". For "/" nothing is kept and the name falls back to "workspace".
    for (auto const& component : inner_->workspace)
        if (!component.empty() && component != "/") last = component.native();
    std::string name = utf8_lossy(last);
    return name.empty() ? std::string("workspace") : name;
}

std::optional<std::uint32_t> LanguageServerClient::pid() const {
    if (!inner_->process) return std::nullopt;
    // The number noted at the start; it is still returned after the process has been reaped, so it
    // does not show that the server is running.
    return inner_->process->pid;
}

// Each task owns its descriptor through its lambda, so a pipe end closes when its task ends, or
// earlier where the writer resets it.
void LanguageServerClient::start_tasks(UniqueFd server_stdin, UniqueFd server_stdout, UniqueFd server_stderr) const {
    TaskPool& pool = inner_->runtime->pool;

    pool.spawn([client = *this, fd = std::move(server_stdin)]() mutable {
        auto& outbound = *client.inner_->outbound;
        for (;;) {
            std::optional<Outbound> item = outbound.recv();
            // An empty item means the channel is closed and drained; an item without a message is
            // the order force_stop queues. Closing the descriptor then gives the server end of
            // file on its input.
            if (!item || !item->message) {
                // Closed (every message before the order written) or told to close.
                outbound.close();
                fd.reset();
                return;
            }
            auto written = write_frame(fd.get(), *item->message);
            if (written) {
                (void)item->written.send(true);
            } else {
                // Closed before the failure is handled, since that can wait for stderr and for a
                // reap, and nobody should queue messages for a dead pipe meanwhile.
                outbound.close();
                fd.reset();
                // Once a stop has begun a broken pipe is expected.
                if (!client.inner_->stopping.load())
                    spdlog::warn("[language-service] writer stopped: {}", written.error().message());
                client.handle_transport_failure("language server input closed");
                return;
            }
        }
    });

    pool.spawn([client = *this, fd = std::move(server_stdout)]() mutable {
        FdReader reader(fd.get());
        for (;;) {
            auto frame = read_frame(reader);
            // Any read error ends the connection, malformed frames included; a plain end of output
            // is the expected case and is not logged as a warning.
            if (!frame) {
                if (frame.error().kind != TransportError::Kind::Closed)
                    spdlog::warn("[language-service] reader stopped: {}", frame.error().message());
                client.handle_transport_failure("language server output closed");
                return;
            }
            // Runs on the reader task, so no further frame is read until it returns. Waiting in
            // there for a reply from this server would block the very loop that has to deliver it.
            client.handle_incoming(std::move(*frame));
        }
    });

    // The server's error output has to be read continuously: once the pipe is full, a server
    // writing to it would block.
    pool.spawn([client = *this, fd = std::move(server_stderr)]() mutable {
        FdReader reader(fd.get());
        for (;;) {
            auto line = read_bounded_line(reader, kMaxStderrLineBytes);
            if (!line) spdlog::debug("[language-service] stderr reader stopped: {}", os_error_text(line.error()));
            if (!line || !*line) break;
            client.inner_->stderr_tail.with([&](auto& tail) {
                if (tail.size() >= kStderrTailLines) tail.pop_front();
                tail.push_back(std::move(**line));
            });
        }
        // Set under the mutex and on every way out of the loop, so the wait in mark_closed cannot
        // miss it.
        std::lock_guard lock(client.inner_->stderr_mutex);
        client.inner_->stderr_done = true;
        client.inner_->stderr_ended.notify_all();
    });
}

void LanguageServerClient::schedule_monitor() const {
    // The next tick is armed only after the current one has returned, so ticks of one client do
    // not overlap. The callback's copy keeps the client's state alive until a tick returns false.
    inner_->runtime->timers.after(kMonitorInterval, [client = *this] {
        if (client.monitor_tick()) client.schedule_monitor();
    });
}

// Returns true to be called again. It catches an exit the pipes do not show, for example when a
// helper process still holds the server's output open.
bool LanguageServerClient::monitor_tick() const {
    ClientProcess const& process = *inner_->process;
    // A closed or stopping client is reaped by the path that closes it.
    if (!inner_->open.load() || inner_->stopping.load()) return false;
    {
        auto slot = process.child->lock();
        // A stop or failure path has taken the process to reap it.
        if (!slot->has_value()) return false;
        // Exited, without reaping: the group id stays this server's until
        // the reap below.
        auto exited = (*slot)->has_exited();
        // has_exited gives a bool or an error: false means still running, while true and an error
        // both go on to end the tree.
        if (exited && !*exited) return true;
        if (!exited) spdlog::warn("[language-service] process poll failed: {}", exited.error().text());
    }
    std::string const label = server_process_label(inner_->server_id);
    agents::ChildReaper const& reaper = inner_->runtime->reaper;
    // Only a proven end of the tree lets the child be reaped together with its registration.
    // Otherwise just the direct child is cleaned up, with nullptr in place of the registration, so
    // the record of a tree that may still have live members is kept.
    if (auto terminated = process.tree->terminate(); terminated) {
        (void)reaper.reap_child(*process.child, label, *process.registration);
    } else {
        spdlog::warn("[language-service] process-tree termination could not be proved; retaining receipt: {}",
                     terminated.error());
        std::optional<Child> taken;
        {
            auto slot = process.child->lock();
            taken = std::move(*slot);
            slot->reset();
        }
        if (taken) reaper.cleanup_spawned_child(*taken, kDirectChildFallbackLabel, nullptr);
    }
    // Does nothing if the reader or writer task has already reported the end.
    mark_closed("language server exited");
    return false;
}

// Returns whether the end of the process tree was proven; with no process there is nothing to
// prove, hence true.
bool LanguageServerClient::reap_detached() const {
    if (!inner_->process) return true;
    ClientProcess const& process = *inner_->process;
    // The reap runs on a task of its own, so it completes even when this
    // caller stops waiting.
    auto reap = inner_->runtime->reaper.start_detached_contained_child_reap(
        inner_->runtime->pool, process.child, process.registration, process.tree,
        server_process_label(inner_->server_id));
    return std::move(reap).finish();
}

void LanguageServerClient::fail_all_pending() const {
    // The map is swapped for an empty one under the lock and the senders are used after it is
    // released, so a woken waiter can take the lock itself.
    auto taken = inner_->pending.with([](auto& pending) { return std::exchange(pending, {}); });
    for (auto& [id, sender] : taken) (void)sender.send(PendingFailure{PendingFailure::Kind::Closed, 0, {}});
}

bool LanguageServerClient::mark_closed(std::string_view reason) const {
    // The exchange lets exactly one caller through, so requests are failed and statuses sent once,
    // however many tasks notice the end.
    if (!inner_->open.exchange(false)) return false;
    fail_all_pending();
    // No new work: the writer ends once what is already queued is written.
    inner_->outbound->close();
    // An end asked for through shutdown() is no failure, so no status is sent. force_stop() called
    // without it does report Failed.
    if (inner_->shutting_down.load()) return true;

    // A server that died has usually said why on its standard error: give
    // the stderr reader a moment to take in what is left of it.
    {
        std::unique_lock lock(inner_->stderr_mutex);
        // Returns at once if the stderr reader has already finished. The stderr task itself must
        // not call mark_closed, as it would wait here for its own end.
        inner_->stderr_ended.wait_for(lock, kStderrDrainWait, [&] { return inner_->stderr_done; });
    }
    // Copied so that the events below are sent without holding the sessions lock.
    auto sessions = inner_->sessions.with([](auto const& map) { return map; });
    auto newest = inner_->stderr_tail.with([](auto const& tail) -> std::optional<std::string> {
        if (tail.empty()) return std::nullopt;
        return tail.back();
    });
    std::string message = newest ? fmt::format("{}: {}", reason, *newest) : std::string(reason);
    // One status for each language of each session: a session with c and cpp and another with c
    // get three. The message joins the reason and the newest stderr line, as in "language server
    // output closed: out of memory".
    for (auto const& [session_id, languages] : sessions) {
        for (auto const& language_id : languages) {
            inner_->events.emit_status(LanguageServiceStatus{session_id, language_id, inner_->server_id,
                                                             inner_->workspace_path, LanguageServiceState::Failed,
                                                             message});
        }
    }
    return true;
}

void LanguageServerClient::handle_transport_failure(std::string_view reason) const {
    // Whoever closed the client first settles its process (the monitor and
    // the stops reap themselves).
    if (mark_closed(reason) && !inner_->stopping.load()) (void)reap_detached();
}

bool LanguageServerClient::shutdown() const {
    // A repeated call does not wait for the first. Its result says only whether the client is
    // closed yet, not whether the process tree is proven gone. Setting the flag this early also
    // keeps mark_closed quiet for the rest of the stop.
    if (inner_->shutting_down.exchange(true)) return !inner_->open.load();
    if (inner_->open.load()) {
        // Queueing is bounded too: a server that stopped reading its input
        // must not hold the stop up behind a full queue.
        auto const enqueue_deadline = std::chrono::steady_clock::now() + kShutdownTimeLimit;
        if (auto begun = begin_request("shutdown", nullptr, enqueue_deadline))
            (void)finish_request(begun->first, std::move(begun->second), kShutdownTimeLimit);
        // "exit" has a bound of its own, counted from the request's end, and
        // is written before the kill below ends the server's input.
        (void)send_exit(std::chrono::steady_clock::now() + inner_->runtime->exit_time_limit);
    }
    return force_stop();
}

bool LanguageServerClient::force_stop() const {
    // Set before the reap so that the monitor and the transport tasks leave the process to this
    // call and the writer does not warn about a broken pipe. The close order goes out with
    // try_send, which does not wait on a full queue.
    inner_->stopping.store(true);
    (void)inner_->outbound->try_send(Outbound{});
    // The reap comes before mark_closed, but the reader may see the output end during it and close
    // the client first, with its own reason. The result is therefore taken from the reap and not
    // from mark_closed.
    bool const proven = reap_detached();
    mark_closed("language server stopped");
    return proven;
}

}  // namespace ravel::language_services
