/*
 * Runs one agent process over its pipes with detached pool tasks. Outgoing lines go from a queue
 * through the writer to stdin, stdout is cut into lines and routed to the client, and stderr fills
 * a bounded tail. A monitor polls the child and, once it ends, terminates what is left of its
 * process tree, cleans up and reports the exit. The child sits in a locked slot shared by monitor
 * and connection, and whoever empties the slot does the reaping. On exit, waiting requests are
 * ended first, then the readers are told to stop, and the session's callback runs last.
 */
#include "agents/acp/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/acp/emission.h"
#include "agents/acp/update_line.h"
#include "core/fd_lines.h"
#include "core/text.h"
#include "core/time_format.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"

namespace ravel::agents::acp {

namespace {

// The caller holds the slot's lock through guard. Moving from an optional leaves it engaged, so
// the reset is what makes the slot read as empty; without it a moved-out child would still be
// found there.
std::optional<Child> take_acp_child(ChildSlot::Guard& guard) {
    std::optional<Child> child = std::move(*guard);
    guard->reset();
    return child;
}

struct AcpMonitorInputs {
    std::string session_id;
    std::shared_ptr<ChildSlot> child;
    RegistrationPtr registration;
    std::shared_ptr<ContainedProcessTree const> tree;
    ChildReaper reaper;
    std::function<void(std::optional<std::int32_t>)> on_exit;
    std::chrono::milliseconds poll_interval;
};

// Polls until the child exits, cannot be inspected or has lost its owners, taking it from the slot
// in each case, and calls on_exit after the cleanup. An orphaned or uninspectable child is
// reported without an exit code.
void run_acp_monitor(AcpMonitorInputs in) {
    enum class Found { Exited, Uninspectable, Orphaned };
    Found found;
    std::optional<Child> child;
    std::optional<std::int32_t> exit_code;
    std::uint32_t const pid = in.registration->pid();
    for (;;) {
        auto guard = in.child->lock();
        if (!guard->has_value()) return;  // a shutdown took the child and reaps it
        auto status = (*guard)->try_wait();
        if (!status) {
            spdlog::warn("[acp {}] failed to inspect child PID {}: {}", in.session_id, pid, status.error().message());
            child = take_acp_child(guard);
            found = Found::Uninspectable;
            break;
        }
        // An empty status means the child still runs. A status without a code leaves exit_code
        // empty, as for a child ended by a signal.
        if (*status) {
            if ((*status)->code) exit_code = static_cast<std::int32_t>(*(*status)->code);
            child = take_acp_child(guard);
            found = Found::Exited;
            break;
        }
        // A count of 1 is the monitor's own reference, so no owner is left to reap the child; a
        // living connection makes it at least 2. Tested after try_wait, so a child that already
        // exited counts as Exited even when its handle is gone.
        if (in.child.use_count() == 1) {
            spdlog::warn("[acp {}] session handle dropped; terminating orphaned PID {}", in.session_id, pid);
            child = take_acp_child(guard);
            found = Found::Orphaned;
            break;
        }
        // Unlocked before the sleep, or a shutdown could wait a whole poll interval for the slot.
        guard.unlock();
        std::this_thread::sleep_for(in.poll_interval);
    }

    // The guard ended with the loop, so this runs without the slot's lock. It is needed after a
    // normal exit too, since descendants can outlive the leader.
    auto terminated = in.tree->terminate();
    if (found == Found::Exited) {
        child.reset();  // reaped by the poll
        if (terminated)
            in.reaper.settle_reaped_process_registration(*in.registration, "acp monitor");
        else
            spdlog::warn("[acp {}] could not terminate contained descendants after leader exit: {}", in.session_id,
                         terminated.error());
    } else {
        bool const orphan = found == Found::Orphaned;
        if (terminated) {
            in.reaper.cleanup_spawned_child(*child, orphan ? "acp orphan monitor" : "acp monitor", in.registration.get());
        } else {
            if (orphan)
                spdlog::warn("[acp {}] orphan containment termination failed; retaining receipt: {}", in.session_id,
                             terminated.error());
            else
                spdlog::warn("[acp {}] containment termination failed; retaining receipt: {}", in.session_id,
                             terminated.error());
            // No registration is passed: parts of the tree may still be alive, so the record stays
            // while the direct child alone is cleaned up.
            in.reaper.cleanup_spawned_child(
                *child, orphan ? "acp orphan direct-child fallback" : "acp monitor direct-child fallback", nullptr);
        }
        child.reset();
    }
    if (in.on_exit) in.on_exit(exit_code);
}

// Joins under the tail's lock, so the stderr reader cannot change the lines midway. Lines "a" and
// "b" give "a\nb"; a tail without lines gives none, not an empty text.
std::optional<std::string> joined_acp_tail(AcpStderrTail& tail) {
    return tail.with([](std::deque<std::string> const& lines) -> std::optional<std::string> {
        if (lines.empty()) return std::nullopt;
        std::string joined;
        for (auto const& line : lines) {
            if (!joined.empty()) joined += '\n';
            joined += line;
        }
        return joined;
    });
}

// Reads fd until its end, a read error, on_bytes answering false, or
// stop_fd (ignored when negative) being readable while fd has nothing left
// to read: what an agent wrote before it died is still read.
void read_acp_stream(int fd, int stop_fd, std::function<bool(std::string_view)> const& on_bytes) {
    char buf[8192];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        // Waits without a timeout. poll skips a negative descriptor and leaves its revents 0, so a
        // stop_fd of -1 cannot end the loop.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // fd is looked at first: when both are ready the read goes on, and the stop counts only
        // once a poll finds nothing on fd.
        if (fds[0].revents == 0) {
            if (fds[1].revents != 0) return;
            continue;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (!on_bytes(std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
}

// The lines of fd as read_utf8_lines gives them, read with read_acp_stream.
void read_acp_lines(int fd, int stop_fd, std::function<void(std::string_view)> const& on_line) {
    // Keeps the unfinished line between reads. A read can end inside a UTF-8 character, which is
    // why validity is checked per line and not per read.
    std::string pending;
    auto deliver = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_valid_utf8(line)) return false;
        on_line(line);
        return true;
    };
    // Turns false at the first line that is not UTF-8, which stops the reading and also keeps the
    // rest of pending from being delivered below.
    bool text = true;
    read_acp_stream(fd, stop_fd, [&](std::string_view bytes) {
        pending.append(bytes);
        std::size_t start = 0;
        // With pending "a\nb\nc" this delivers "a" and "b", start ends at 4, and the erase after
        // the loop leaves "c" for the next read.
        for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            if (!deliver(std::string_view(pending).substr(start, nl - start))) return text = false;
            start = nl + 1;
        }
        pending.erase(0, start);
        return true;
    });
    // A last line without a newline is still delivered when the stream ends or the stop arrives.
    if (text && !pending.empty()) deliver(pending);
}

std::uint64_t acp_elapsed_ms(std::chrono::steady_clock::time_point since) {
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

}  // namespace

AcpReaderStop::AcpReaderStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void AcpReaderStop::signal() const {
    if (!fd_.valid()) return;
    // An eventfd adds the 8 bytes written to its counter. The readers only poll it and do not read
    // it back, so one signal stays visible to both.
    std::uint64_t const one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

std::string acp_exit_code_text(std::optional<std::int32_t> code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

AcpChildOwnership AcpChildOwnership::new_monitored(TaskPool& pool, Child child, RegistrationPtr registration,
                                                   std::shared_ptr<ContainedProcessTree const> tree, ChildReaper reaper,
                                                   std::string session_id,
                                                   std::function<void(std::optional<std::int32_t>)> on_exit,
                                                   std::chrono::milliseconds poll_interval) {
    auto slot = std::make_shared<ChildSlot>(std::optional<Child>(std::move(child)));
    // Built from copies before the originals are moved into the inputs. Its slot reference must
    // exist before the monitor starts, or the first poll could count 1 and take the child for an
    // orphan.
    AcpChildOwnership ownership(registration, slot, tree, reaper);
    AcpMonitorInputs inputs{std::move(session_id), std::move(slot),    std::move(registration), std::move(tree),
                            std::move(reaper),     std::move(on_exit), poll_interval};
    pool.spawn([inputs = std::move(inputs)]() mutable { run_acp_monitor(std::move(inputs)); });
    return ownership;
}

std::expected<AcpConnection, std::string> AcpConnection::spawn(AcpConnectionInputs in) {
    TaskPool& pool = *in.pool;
    UniqueFd stdin_fd = std::move(in.child.stdin_pipe());
    UniqueFd stdout_fd = std::move(in.child.stdout_pipe());
    UniqueFd stderr_fd = std::move(in.child.stderr_pipe());
    if (!stdin_fd.valid() || !stdout_fd.valid()) {
        bool const no_stdin = !stdin_fd.valid();
        // No monitor exists yet, so the child gets a slot just for this reap. When both pipes are
        // missing, stdin is the one named.
        auto slot = std::make_shared<ChildSlot>(std::optional<Child>(std::move(in.child)));
        // The start fails only once the child is gone and its record settled.
        (void)in.reaper
            .start_detached_contained_child_reap(pool, std::move(slot), in.registration, in.tree,
                                                 no_stdin ? "acp stdin setup" : "acp stdout setup")
            .finish();
        return std::unexpected(std::string(no_stdin ? "child stdin not piped" : "child stdout not piped"));
    }

    // The wire log.
    AcpWireLog wire_log;
    if (!in.managed && AcpWireLog::is_enabled_by_config()) {
        wire_log = AcpWireLog::open(in.session_id, unix_millis());
        if (auto path = wire_log.path()) spdlog::info("[acp {}] wire logging → {}", in.session_id, path->string());
    }
    // The writer.
    auto outgoing = std::make_shared<AcpOutgoingQueue>();
    pool.spawn([fd = std::move(stdin_fd), queue = outgoing, id = in.session_id, log = wire_log]() mutable {
        run_acp_stdin_writer(std::move(fd), std::move(queue), std::move(id), std::move(log));
    });
    // The stderr tail and its reader.
    auto tail = std::make_shared<AcpStderrTail>();
    auto reader_stop = std::make_shared<AcpReaderStop const>();
    if (stderr_fd.valid()) {
        pool.spawn([fd = std::move(stderr_fd), id = in.session_id, log = wire_log, tail, reader_stop]() mutable {
            run_acp_stderr_reader(std::move(fd), std::move(id), std::move(log), std::move(tail), std::move(reader_stop));
        });
    }
    // The client and the stdout reader.
    AcpClient client(outgoing, 0, std::move(in.on_notification), std::move(in.on_request));
    // The reader holds its own copy of the client, which therefore lives until stdout ends or the
    // stop is signalled.
    pool.spawn([fd = std::move(stdout_fd), id = in.session_id, log = wire_log, client, reader_stop]() mutable {
        run_acp_stdout_reader(std::move(fd), std::move(id), std::move(log), std::move(client), std::move(reader_stop));
    });
    // The ownership and its monitor.
    // The turn in flight ends before the exit is reported.
    auto on_exit = [callback = std::move(in.on_exit), tail, weak = client.weak(), reader_stop, id = in.session_id,
                    grace = in.reader_grace](std::optional<std::int32_t> code) {
        // The client is held weakly here, or the monitor would keep it alive as long as it runs.
        // Ending the requests can take up to the grace, which delays the callback by as much.
        end_acp_requests_after_exit(weak, *reader_stop, id, grace);
        if (callback) callback(code, *tail);
    };
    // Started last, with on_exit complete: the child may already have exited, and the monitor can
    // then report before spawn returns.
    AcpChildOwnership ownership =
        AcpChildOwnership::new_monitored(pool, std::move(in.child), std::move(in.registration), std::move(in.tree),
                                         std::move(in.reaper), in.session_id, std::move(on_exit), in.poll_interval);
    return AcpConnection(pool, std::move(wire_log), std::move(client), std::move(ownership), std::move(tail),
                         std::move(reader_stop), in.session_id, in.reader_grace);
}

void end_acp_requests_after_exit(WeakAcpClient const& weak, AcpReaderStop const& reader_stop,
                                 std::string const& session_id, std::chrono::milliseconds reader_grace) {
    if (std::optional<AcpClient> client = weak.lock()) {
        auto const deadline = std::chrono::steady_clock::now() + reader_grace;
        // Looks every 10 ms, so answers written before the agent died can still reach their
        // requests. A grace of 1000 ms allows about 100 looks before the rest is failed.
        while (!client->answers_ended()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                spdlog::warn("[acp {}] agent gone but its output is still open; ending the requests it cannot answer",
                             session_id);
                client->fail_in_flight();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Both readers end once they have read what is there, also when another
    // process keeps a pipe open.
    reader_stop.signal();
}

// Has its use after start_reap: once a reap has taken the child, the monitor returns without
// calling on_exit, which would otherwise do this.
void AcpConnection::end_requests_after_exit() const {
    end_acp_requests_after_exit(client_.weak(), *reader_stop_, session_id_, reader_grace_);
}

// Hands over the same slot the monitor polls, so the slot's lock decides which of the two gets the
// child.
DetachedChildReap AcpConnection::start_reap() const {
    return ownership_.reaper().start_detached_contained_child_reap(*pool_, ownership_.child(), ownership_.registration(),
                                                                   ownership_.tree(), "acp");
}

void run_acp_stdin_writer(UniqueFd stdin_fd, std::shared_ptr<AcpOutgoingQueue> queue, std::string session_id,
                          AcpWireLog wire_log) {
    while (std::optional<std::string> line = queue->recv()) {
        wire_log.record("send", *line);
        if (!write_all_bytes(stdin_fd.get(), *line)) {
            spdlog::debug("[acp {}] stdin write failed — child exited", session_id);
            break;
        }
    }
    stdin_fd.reset();
    // From now on every send of the client fails as "transport closed before send".
    queue->close();
}

void run_acp_stdout_reader(UniqueFd stdout_fd, std::string session_id, AcpWireLog wire_log, AcpClient client,
                           std::shared_ptr<AcpReaderStop const> stop) {
    AcpUpdateLineReader updates;
    read_acp_lines(stdout_fd.get(), stop ? stop->fd() : -1, [&](std::string_view line) {
        if (trim(line).empty()) return;
        wire_log.record("recv", line);
        route_acp_line(updates, client, line, session_id);
    });
    spdlog::debug("[acp {}] stdout EOF — reader task exiting", session_id);
    // Reached at the end of the stream, on the stop, on a read error and after a line that is not
    // UTF-8. No further answer will be routed, so requests still waiting have to fail here.
    client.fail_in_flight();
}

void run_acp_stderr_reader(UniqueFd stderr_fd, std::string session_id, AcpWireLog wire_log,
                           std::shared_ptr<AcpStderrTail> tail, std::shared_ptr<AcpReaderStop const> stop) {
    int const stop_fd = stop ? stop->fd() : -1;
    read_acp_lines(stderr_fd.get(), stop_fd, [&](std::string_view line) {
        wire_log.record("stderr", line);
        spdlog::debug("[acp {} stderr] {}", session_id, line);
        tail->with([&](std::deque<std::string>& lines) {
            // Dropping before adding keeps the tail at 40 lines: the 41st pushes out the first.
            if (lines.size() >= kAcpStderrTailLines) lines.pop_front();
            lines.emplace_back(line);
        });
    });
    // A line that is not UTF-8 ends the tail, but the pipe is still drained:
    // an agent blocked on a full stderr pipe would hang its session.
    read_acp_stream(stderr_fd.get(), stop_fd, [](std::string_view) { return true; });
}

AcpExitCallback make_acp_exit_callback(AppHandle const& app, AcpExitReport report) {
    return [app, report = std::move(report)](std::optional<std::int32_t> code, AcpStderrTail& tail) {
        std::optional<std::string> const tail_text = joined_acp_tail(tail);
        // A missing code counts as abnormal, so a child killed by a signal is reported as an error
        // with code "None".
        bool const abnormal = !code || *code != 0;
        if (abnormal)
            spdlog::warn("[acp {}] {} child exited abnormally (code {}) after {}ms; stderr tail: {}", report.session_id,
                         report.profile_id, acp_exit_code_text(code), acp_elapsed_ms(report.spawned_at),
                         tail_text ? log_excerpt(*tail_text) : std::string("<empty>"));
        std::this_thread::sleep_for(report.report_delay);
        if (abnormal)
            emit_event_for(app, NormalizedEvent{report.agent_id, report.session_id,
                                                event::ProcessError{fmt::format("{} acp exited unexpectedly (code {})",
                                                                                report.profile_id,
                                                                                acp_exit_code_text(code))}});
        // Sent for a code of 0 as well, and after the error event if there is one.
        emit_event_for(app, NormalizedEvent{report.agent_id, report.session_id,
                                            event::ProcessExited{code, tail_text, acp_elapsed_ms(report.spawned_at)}});
    };
}

}  // namespace ravel::agents::acp
