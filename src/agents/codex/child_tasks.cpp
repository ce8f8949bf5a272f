/*
 * Runs the app-server child from its start to the report of its exit. The child sits in a locked
 * slot shared by its ownership and the monitor, and whoever empties the slot must reap it. The
 * writer drains the outgoing queue into stdin, while the stdout reader hands notifications,
 * requests and answers to the client. When the output ends, the reader closes the queue, which in
 * turn ends the writer and closes the child's stdin. The stderr reader fills a short tail that the
 * monitor adds to its exit event.
 */
#include "agents/codex/child_tasks.h"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/codex/emission.h"
#include "app_state/app_state.h"
#include "core/fd_lines.h"
#include "core/text.h"
#include "platform/shell.h"
#include "shell/command_registry.h"
#include "runtime/task_pool.h"

namespace ravel::agents::codex {

namespace {

// Call with the slot locked. Moving from an optional leaves it holding a moved-from value, so the
// reset is what makes has_value() false for the next one to look.
std::optional<Child> take_codex_child(ChildSlot::Guard& guard) {
    std::optional<Child> child = std::move(*guard);
    guard->reset();
    return child;
}

std::string exit_code_debug(std::optional<std::int32_t> code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

}  // namespace

// The pool is kept as a plain pointer, so it must outlive this object and any work made by
// prepare_reap.
CodexChildOwnership::CodexChildOwnership(RegistrationPtr registration, std::shared_ptr<ChildSlot> child,
                                         std::shared_ptr<ContainedProcessTree const> tree, ChildReaper reaper,
                                         TaskPool& pool)
    : registration_(std::move(registration)),
      child_(std::move(child)),
      tree_(std::move(tree)),
      reaper_(std::move(reaper)),
      pool_(&pool) {}

// Signals the group but does not reap. The slot reference is released after this body, so the kill
// comes first; the monitor then finds either an exited child or itself as the slot's last holder.
CodexChildOwnership::~CodexChildOwnership() {
    if (!tree_) return;
    if (auto killed = tree_->terminate(); !killed) {
        spdlog::warn("[codex {}] could not terminate owned process tree while dropping session handle: {}",
                     registration_->pid(), killed.error());
    }
}

// The closure holds its own references and works after the ownership is gone. Run it once: the
// call moves the slot, registration and tree out of it. While it waits to run, its slot reference
// keeps the monitor from seeing the child as orphaned.
std::move_only_function<bool()> CodexChildOwnership::prepare_reap(std::string label) const {
    return [reaper = reaper_, pool = pool_, slot = child_, registration = registration_, tree = tree_,
            label = std::move(label)]() mutable {
        return reaper.start_detached_contained_child_reap(*pool, std::move(slot), std::move(registration),
                                                          std::move(tree), label)
            .finish();
    };
}

// Blocks the calling thread. It works on copies, so the destructor still terminates the tree
// afterwards.
bool CodexChildOwnership::reap(std::string const& label) const {
    bool proven = prepare_reap(label)();
    if (!proven) spdlog::debug("[codex {}] detached child cleanup for PID {} was not proven", label, pid());
    return proven;
}

std::unique_ptr<CodexChildOwnership> start_codex_child_monitor(Child child, RegistrationPtr registration,
                                                               std::shared_ptr<ContainedProcessTree const> tree,
                                                               ChildReaper reaper, AppHandle const& app,
                                                               std::string session_id,
                                                               std::shared_ptr<StderrTail> stderr_tail,
                                                               std::chrono::steady_clock::time_point started_at,
                                                               CodexTaskTiming timing) {
    auto slot = std::make_shared<ChildSlot>(std::optional<Child>(std::move(child)));
    // Built before the monitor is spawned: a monitor that ran first could find itself the only
    // holder of the slot and end a healthy child as orphaned. It takes copies because the next
    // statement moves the same variables away.
    auto ownership = std::make_unique<CodexChildOwnership>(registration, slot, tree, reaper, app.pool);
    CodexMonitorInputs inputs{app,   std::move(session_id), std::move(slot), std::move(registration), std::move(tree),
                              std::move(reaper), std::move(stderr_tail), started_at, timing};
    app.pool.spawn([inputs = std::move(inputs)]() mutable { run_codex_monitor(std::move(inputs)); });
    return ownership;
}

// Works in three stages: poll until the child can be taken from the slot, end the process group
// and settle or reap, then wait and report. The stages after the loop run only for the task that
// took the child, so an exit is not reported from here when a reap took it.
void run_codex_monitor(CodexMonitorInputs in) {
    // Exit means try_wait has already collected the status, so only the registration is left to
    // settle. Failure and Orphan still hold a child that needs reaping.
    enum class Path { Exit, Failure, Orphan };
    Path path;
    std::optional<Child> child;
    std::optional<std::int32_t> exit_code;
    std::uint32_t const pid = in.registration->pid();
    for (;;) {
        auto guard = in.child->lock();
        if (!guard->has_value()) return;  // someone else took the child and reaps it
        // The result has two layers: an error when the child could not be inspected, and an empty
        // status while it is still running.
        auto status = (*guard)->try_wait();
        if (!status) {
            spdlog::warn("[codex {}] failed to inspect child PID {}: {}", in.session_id, pid, status.error().message());
            child = take_codex_child(guard);
            path = Path::Failure;
            break;
        }
        if (*status) {
            exit_code = (*status)->code;
            child = take_codex_child(guard);
            path = Path::Exit;
            break;
        }
        // A count of one means that the ownership and any prepared reap are gone and the monitor
        // alone holds the slot. This is tested after the exit, so a child that has already ended
        // is reported with its exit code, not as an orphan.
        if (in.child.use_count() == 1) {
            spdlog::warn("[codex {}] session handle dropped; terminating orphaned PID {}", in.session_id, pid);
            child = take_codex_child(guard);
            path = Path::Orphan;
            break;
        }
        // Unlocked before the sleep, or a reap would have to wait out the interval, 200 ms by
        // default, to reach the child.
        guard.unlock();
        std::this_thread::sleep_for(in.timing.exit_poll_interval);
    }

    // Needed after a normal exit too, since descendants in the group can outlive the app-server.
    // The slot's lock was released on leaving the loop.
    auto terminated = in.tree->terminate();
    if (path == Path::Exit) {
        if (terminated) {
            // The registration is settled only once the group has been terminated; otherwise it is
            // left as it is.
            in.reaper.settle_reaped_process_registration(*in.registration, "codex monitor");
        } else {
            spdlog::warn("[codex {}] could not terminate descendants after app-server exit: {}", in.session_id,
                         terminated.error());
        }
    } else {
        bool const orphan = path == Path::Orphan;
        if (terminated) {
            in.reaper.cleanup_spawned_child(*child, orphan ? "codex orphan monitor" : "codex monitor",
                                            in.registration.get());
        } else {
            if (orphan)
                spdlog::warn("[codex {}] could not terminate descendants after owner drop: {}", in.session_id,
                             terminated.error());
            else
                spdlog::warn("[codex {}] could not terminate descendants after monitor failure: {}", in.session_id,
                             terminated.error());
            // Only the direct child is cleaned up here. The null registration keeps the entry from
            // being settled while descendants may still run.
            in.reaper.cleanup_spawned_child(
                *child, orphan ? "codex orphan direct-child fallback" : "codex monitor direct-child fallback", nullptr);
        }
    }
    child.reset();

    // Measured before the report delay, so a child that ran 5000 ms is not reported as 7000 ms.
    auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               in.started_at);
    // A start time ahead of now gives a negative count, which the unsigned cast would turn into a
    // huge number; it becomes 0.
    std::uint64_t const elapsed_ms =
        elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
    // Lines that the stderr reader adds during this wait still get into the tail read below.
    std::this_thread::sleep_for(in.timing.exit_report_delay);

    // No lines at all gives no tail, as opposed to an empty text. The text is joined under the
    // tail's lock, as the stderr reader may still be adding to it.
    std::optional<std::string> tail = in.stderr_tail->with([](std::deque<std::string> const& lines) {
        if (lines.empty()) return std::optional<std::string>();
        std::string joined;
        for (auto const& line : lines) {
            if (!joined.empty()) joined += '\n';
            joined += line;
        }
        return std::optional<std::string>(std::move(joined));
    });
    // A Closed session keeps its status and a missing one is passed over. The sessions lock ends
    // with this block, so it is not held while the event is emitted.
    if (auto state = in.app.shell.state<AppState>()) {
        auto sessions = state->sessions.lock();
        if (auto it = sessions->find(in.session_id); it != sessions->end() && it->second.status != SessionStatus::Closed)
            it->second.status = SessionStatus::Idle;
    }
    spdlog::info("[codex {}] Process exited with code {} after {}ms", in.session_id, exit_code_debug(exit_code),
                 elapsed_ms);
    // Sent for all three paths; after a failed inspection or an orphaned child it carries no exit
    // code.
    emit_event_for(in.app, codex_event(in.session_id, event::ProcessExited{exit_code, std::move(tail), elapsed_ms}));
}

void run_codex_stdin_writer(UniqueFd stdin_fd, std::shared_ptr<OutgoingQueue> queue, std::string session_id,
                            WireLog wire_log) {
    while (std::optional<std::string> line = queue->recv()) {
        // Recorded before the write, so the log can show a line that never reached the child.
        wire_log.record("send", *line);
        std::string_view rest = *line;
        bool failed = false;
        // A pipe may take part of a line: if 60 of 100 bytes are written, the next round sends the
        // other 40. An interrupted write is repeated with nothing removed.
        while (!rest.empty()) {
            ssize_t n = ::write(stdin_fd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = true;
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (failed) {
            spdlog::debug("[codex {}] stdin write failed — child exited", session_id);
            break;
        }
    }
    // Closing the pipe gives the child end of input. Closing the queue makes later sends fail at
    // once, which callers see as a closed transport, instead of piling up lines that no one
    // writes.
    stdin_fd.reset();
    queue->close();
}

void run_codex_stderr_reader(UniqueFd stderr_fd, std::string session_id, WireLog wire_log,
                             std::shared_ptr<StderrTail> tail) {
    read_utf8_lines(stderr_fd.get(), [&](std::string_view line) {
        wire_log.record("stderr", line);
        spdlog::debug("[codex {} stderr] {}", session_id, line);
        tail->with([&](std::deque<std::string>& lines) {
            if (lines.size() >= kCodexStderrTailLines) lines.pop_front();
            lines.emplace_back(line);
        });
    });
}

CodexStdoutDispatch::CodexStdoutDispatch(std::string session_id, CodexClient client, NotificationLineHandler on_line)
    : session_id_(std::move(session_id)), client_(std::move(client)), on_line_(std::move(on_line)) {}

// Runs on the reader's thread, so a handler that waits holds up the lines behind it. One that
// waited here for the answer to its own request would never get it, because this same loop
// delivers answers.
void CodexStdoutDispatch::dispatch(std::string_view line) {
    // One tokenising tells the notifications, nearly every line of a turn,
    // from the rest; those are translated from this reading.
    switch (line_.read(line)) {
    case TokenizedLine::Kind::HotNotification:
        if (on_line_) {
            // The tokenised line is a member reused for the next line, so the handler can count on
            // it only during this call.
            on_line_(line_);
            return;
        }
        [[fallthrough]];
    case TokenizedLine::Kind::Notification:
        if (client_.inner().notification_handler) client_.inner().notification_handler(line_.method(), line_.params());
        return;
    case TokenizedLine::Kind::Unread:
    case TokenizedLine::Kind::Other: break;
    }
    // A line that the tokeniser did not settle gets a full parse, which may still find it to be a
    // notification.
    auto message = jsonrpc::parse_line(line);
    if (!message) {
        spdlog::warn("[codex {}] parse error: {} (line: {})", session_id_, log_excerpt(message.error().message()),
                     log_excerpt(line));
        return;
    }
    auto& body = message->body;
    if (auto* n = std::get_if<jsonrpc::Notification>(&body)) {
        if (client_.inner().notification_handler) client_.inner().notification_handler(n->method, std::move(n->params));
    } else if (auto* r = std::get_if<jsonrpc::Request>(&body)) {
        if (client_.inner().server_request_handler)
            client_.inner().server_request_handler(std::move(r->id), r->method, std::move(r->params));
    } else if (auto* s = std::get_if<jsonrpc::Response>(&body)) {
        client_.complete_pending(s->id, RequestOutcome(std::move(s->result)));
    } else {
        // The one alternative left; a further message type added to the variant would make this
        // std::get throw.
        auto& e = std::get<jsonrpc::ErrorResponse>(body);
        client_.complete_pending(e.id, RequestOutcome(std::move(e.error)));
    }
}

void run_codex_stdout_reader(UniqueFd stdout_fd, std::string session_id, WireLog wire_log, CodexClient client,
                             NotificationLineHandler on_line) {
    {
        // The block ends the dispatcher, and with it this task's hold on the client, before the
        // descriptor is closed.
        std::optional<CodexStdoutDispatch> held(std::in_place, session_id, std::move(client), std::move(on_line));
        read_utf8_lines(stdout_fd.get(), [&](std::string_view line) {
            wire_log.record("recv", line);
            held->dispatch(line);
        });
        spdlog::debug("[codex {}] stdout EOF — reader task exiting", session_id);
        // Nothing can answer the requests still waiting: they end now rather
        // than hold their callers (and the session locks those hold) forever.
        held->client().close_after_output_end();
    }
}

void start_codex_stdin_writer(TaskPool& pool, UniqueFd stdin_fd, std::shared_ptr<OutgoingQueue> queue,
                              std::string session_id, WireLog wire_log) {
    pool.spawn([fd = std::move(stdin_fd), queue = std::move(queue), id = std::move(session_id),
                log = std::move(wire_log)]() mutable {
        run_codex_stdin_writer(std::move(fd), std::move(queue), std::move(id), std::move(log));
    });
}

void start_codex_stderr_reader(TaskPool& pool, UniqueFd stderr_fd, std::string session_id, WireLog wire_log,
                               std::shared_ptr<StderrTail> tail) {
    // Without a stderr pipe no reader runs, the tail gets no lines from here and the exit event
    // goes out without one.
    if (!stderr_fd.valid()) return;
    pool.spawn([fd = std::move(stderr_fd), id = std::move(session_id), log = std::move(wire_log),
                tail = std::move(tail)]() mutable {
        run_codex_stderr_reader(std::move(fd), std::move(id), std::move(log), std::move(tail));
    });
}

void start_codex_stdout_reader(TaskPool& pool, UniqueFd stdout_fd, std::string session_id, WireLog wire_log,
                               CodexClient client, NotificationLineHandler on_line) {
    pool.spawn([fd = std::move(stdout_fd), id = std::move(session_id), log = std::move(wire_log),
                client = std::move(client), on_line = std::move(on_line)]() mutable {
        run_codex_stdout_reader(std::move(fd), std::move(id), std::move(log), std::move(client), std::move(on_line));
    });
}

}  // namespace ravel::agents::codex
