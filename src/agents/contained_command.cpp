/*
 * Runs one command in its own process group, hands its two outputs to the caller's sinks and
 * reports how the run ended. run_contained_command spawns the child, attaches its process tree and
 * registers it before it starts two StreamReader threads, then waits on the calling thread for the
 * leader's exit, the time limit or a failed read. Two eventfds link the threads: reader_event
 * wakes the waiting side when a reader is done, abort_readers tells the readers to give up. Once
 * the group has been dealt with, the readers get a bounded time to reach end of file and are
 * joined before the outcome is returned.
 */
#include "agents/contained_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <expected>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/child_reaping.h"
#include "agents/ledger_registrar.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "process/contained_spawn.h"
#include "process/family_lock.h"
#include "process/ownership_ledger.h"
#include "runtime/thread_start.h"

namespace ravel::agents {

namespace {

using Clock = std::chrono::steady_clock;

// A write adds to the eventfd's counter and so makes it readable. Errors other than EINTR are
// dropped: EAGAIN means the counter is full, and then it is readable already.
void signal_event(int fd) {
    std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// One stream read to its end on a thread of its own, once started.
class StreamReader {
public:
    // Takes ownership of the pipe but only borrows the two event descriptors, which must stay open
    // until the thread is joined.
    StreamReader(UniqueFd pipe, OutputSink sink, int abort_fd, int event_fd)
        : pipe_(std::move(pipe)), sink_(std::move(sink)), abort_fd_(abort_fd), event_fd_(event_fd) {}
    // Destroying a joinable std::thread would end the program, so the destructor waits for run()
    // to return.
    ~StreamReader() { join(); }
    /// Starts the reading thread; the reason when it cannot be made.
    std::expected<void, std::string> start() {
        auto thread = start_thread([this] { run(); });
        if (!thread) return std::unexpected(thread.error());
        thread_ = std::move(*thread);
        return {};
    }
    StreamReader(StreamReader const&) = delete;
    StreamReader& operator=(StreamReader const&) = delete;

    /// The stream reached its end, failed, or was given up on.
    bool finished() const { return finished_.load(); }
    bool failed() const { return failed_.load(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::string error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    void run() {
        char buffer[8192];
        for (;;) {
            pollfd fds[2] = {{pipe_.get(), POLLIN, 0}, {abort_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                fail(os_error_text(errno));
                break;
            }
            // Looked at before the pipe, so output still waiting there is left unread once the
            // abort is signalled. No reader drains this descriptor, so one signal stops both.
            if (fds[1].revents & POLLIN) break;  // given up on: the stream stays open elsewhere
            // Also reached on a hang-up without POLLIN; read then returns 0 and the loop ends as
            // at a normal end of file.
            ssize_t n = ::read(pipe_.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                fail(os_error_text(errno));
                break;
            }
            if (n == 0) break;
            // Without a sink the bytes are still read and dropped, since a full pipe would block
            // the child's writes.
            if (!sink_) continue;
            std::optional<std::string> refused;
            try {
                refused = sink_(std::string_view(buffer, static_cast<std::size_t>(n)));
            } catch (std::exception const& e) {
                // An exception leaving the thread's function would end the whole program, so it
                // becomes a failed read instead.
                refused = std::string("output reader failed: ") + e.what();
            }
            if (refused) {
                fail(std::move(*refused));
                break;
            }
        }
        // The order matters: the event is signalled last, so a waiter it wakes already sees
        // finished_, and failed_ too when fail() ran before.
        pipe_.reset();
        finished_.store(true);
        signal_event(event_fd_);
    }

    void fail(std::string text) {
        {
            std::lock_guard lock(mutex_);
            // Stored before failed_ is set, so whoever sees failed() return true also finds the
            // text in error().
            error_ = std::move(text);
        }
        failed_.store(true);
    }

    UniqueFd pipe_;
    OutputSink sink_;
    int abort_fd_;
    int event_fd_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> failed_{false};
    mutable std::mutex mutex_;
    std::string error_;
    std::thread thread_;
};

// Non-blocking, so draining an event that was not signalled returns at once; close-on-exec, so
// spawned programs do not inherit it.
UniqueFd make_eventfd() { return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

// One read resets the counter to zero, so two signals may arrive as a single wake. Callers
// therefore look at the readers' flags again after draining instead of counting wakes.
void drain_event(int fd) {
    std::uint64_t value = 0;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// Kills and reaps the child when the run unwinds by an exception: a started
// child never outlives its run unseen (its ledger record, if written, stays
// for the recovery).
class KillOnUnwind {
public:
    // Remembers how many exceptions were in flight at construction, so that a run made during
    // another unwinding is judged rightly: built at 1, the guard acts only if the count has become
    // 2 when it is destroyed.
    explicit KillOnUnwind(Child& child) : child_(child), exceptions_(std::uncaught_exceptions()) {}
    ~KillOnUnwind() {
        if (std::uncaught_exceptions() == exceptions_ || child_.reaped()) return;
        child_.signal_group(SIGKILL);
        (void)child_.wait();
    }
    KillOnUnwind(KillOnUnwind const&) = delete;
    KillOnUnwind& operator=(KillOnUnwind const&) = delete;

private:
    Child& child_;
    int exceptions_;
};

}  // namespace

ContainedOutcome run_contained_command(ContainedCommand const& command) {
    ContainedOutcome outcome;
    SpawnOptions options;
    options.argv = command.argv;
    options.env = command.env;
    options.cwd = command.working_directory;
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.new_process_group = true;
    // Recorded below: its group holds this instance's family lock.
    pid_tracker::hand_family_lock(options);
    auto spawned = spawn(options);
    if (!spawned) {
        outcome.ending = ContainedOutcome::Ending::SpawnFailed;
        outcome.error = spawned.error().text();
        return outcome;
    }
    Child& child = *spawned;
    KillOnUnwind const unwind_guard(child);
    // The time limit counts from here, so containment and registration use up part of it.
    Clock::time_point const started = Clock::now();
    std::shared_ptr<ProcessRegistrar> const registrar =
        command.registrar ? command.registrar : std::make_shared<LedgerRegistrar>();
    ChildReaper const reaper(registrar);
    std::string const& label = command.label;

    auto tree = attach_owned_process_tree(child);
    if (!tree) {
        reaper.cleanup_spawned_child(child, label, nullptr);
        outcome.ending = ContainedOutcome::Ending::ContainmentFailed;
        outcome.error = tree.error();
        return outcome;
    }
    auto const pid = static_cast<std::uint32_t>(child.pid());
    auto registered =
        registrar->register_workspace(pid, pid_tracker::OwnedProcessKind::OneshotCommandGroup, command.working_directory);
    if (!registered) {
        // The group may already hold descendants; end them with the leader.
        child.signal_group(SIGKILL);
        reaper.terminate_and_reap_child(child, label);
        outcome.ending = ContainedOutcome::Ending::RegistrationFailed;
        outcome.error = fmt::format("could not persist ownership for spawned PID {}: {}", pid, registered.error());
        return outcome;
    }
    pid_tracker::ProcessRegistration const& registration = **registered;
    OwnedContainedTree const contained(*tree);
    for (auto [pipe, name] : {std::pair{&child.stdout_pipe(), "stdout"}, std::pair{&child.stderr_pipe(), "stderr"}}) {
        if (pipe->valid()) continue;
        outcome.ending = ContainedOutcome::Ending::NotCaptured;
        outcome.unclosed_stream = name;
        outcome.group_proven_gone = reaper.cleanup_contained_spawned_child(child, registration, contained, label);
        return outcome;
    }

    // Declared before the readers and so destroyed after them: the descriptors are closed only
    // when both threads have been joined.
    UniqueFd abort_readers = make_eventfd();
    UniqueFd reader_event = make_eventfd();
    StreamReader out(std::move(child.stdout_pipe()), command.on_stdout, abort_readers.get(), reader_event.get());
    StreamReader err(std::move(child.stderr_pipe()), command.on_stderr, abort_readers.get(), reader_event.get());
    // A reader that cannot be started (the user's process limit reached)
    // ends the run as an unread one: the group is killed and its record
    // settled, and a reader already started is let go.
    for (auto [reader, name] : {std::pair{&out, "stdout"}, std::pair{&err, "stderr"}}) {
        auto started = reader->start();
        if (started) continue;
        // Standard output's reader is started first, so it is the only one that can be running
        // here. If its own start failed, the join returns at once.
        signal_event(abort_readers.get());
        out.join();
        outcome.ending = ContainedOutcome::Ending::ReadFailed;
        outcome.error = fmt::format("could not read the command's {}: {}", name, started.error());
        outcome.group_proven_gone = reaper.cleanup_contained_spawned_child(child, registration, contained, label);
        if (child.status()) outcome.status = *child.status();
        return outcome;
    }

    // Wait for the leader, the time limit or a failed read.
    using Ending = ContainedOutcome::Ending;
    std::optional<Ending> stopped;
    for (;;) {
        // Checked before the exit, so a read failure already visible in this pass decides the
        // ending even if the leader is dead too.
        if (out.failed() || err.failed()) {
            stopped = Ending::ReadFailed;
            break;
        }
        auto exited = child.has_exited();
        if (!exited) {
            stopped = Ending::WaitFailed;
            outcome.error = exited.error().text();
            break;
        }
        if (*exited) break;
        // The longest sleep in milliseconds before the conditions are checked again, even if
        // nothing wakes the poll.
        int timeout = 1000;
        if (command.time_limit.count() > 0) {
            // Rounded down to whole milliseconds, so less than one left counts as passed. With a
            // limit of 2500 ms, 200 ms into the run leaves 2300 and the poll sleeps at most 1000;
            // at 1800 ms it sleeps at most 700.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + command.time_limit - Clock::now());
            if (left.count() <= 0) {
                stopped = Ending::TimedOut;
                break;
            }
            timeout = static_cast<int>(std::min<long long>(left.count(), 1000));
        }
        // The pidfd wakes the wait when the leader ends; without one, look again soon.
        std::vector<pollfd> fds{{reader_event.get(), POLLIN, 0}};
        if (child.exit_fd() >= 0)
            fds.push_back({child.exit_fd(), POLLIN, 0});
        else
            timeout = std::min(timeout, 20);
        // The reader event must be drained, or a stream that ends long before the leader would
        // make each later poll return at once. A failed or interrupted poll needs no handling, as
        // the loop checks everything again.
        if (::poll(fds.data(), fds.size(), timeout) > 0 && (fds[0].revents & POLLIN)) drain_event(reader_event.get());
    }

    if (!stopped) {
        // The leader is dead but unreaped, so its group id still names its group:
        // kill what it left behind, then reap it and settle the record.
        auto terminated = contained.terminate();
        auto status = child.wait();
        if (status) {
            outcome.status = *status;
        } else {
            outcome.error = status.error().text();
        }
        if (!terminated) {
            spdlog::warn("[{}] the leader exited but its process tree could not be killed; record retained: {}", label,
                         terminated.error());
            outcome.group_proven_gone = false;
            // If the wait failed as well, its text is kept and the kill failure is only logged.
            if (status) outcome.error = terminated.error();
        } else {
            // Settled only after the kill succeeded; on the other branch the record is left in
            // place.
            outcome.group_proven_gone = reaper.settle_reaped_process_registration(registration, label);
        }
        outcome.ending = status ? Ending::Exited : Ending::WaitFailed;
    } else {
        outcome.ending = *stopped;
        outcome.group_proven_gone = reaper.cleanup_contained_spawned_child(child, registration, contained, label);
        if (child.status()) outcome.status = *child.status();
        // Standard output's error wins when both readers failed. A failed wait already stored its
        // text in the loop.
        if (*stopped == Ending::ReadFailed) outcome.error = out.failed() ? out.error() : err.error();
    }

    // Drain the readers for a bounded time: a process that left the group may
    // still hold a stream open.
    Clock::time_point const drain_deadline = Clock::now() + command.reader_drain_limit;
    // Each reader signals when it finishes, so the loop wakes for the first and goes on for the
    // second against the same deadline, not a fresh limit.
    while (!(out.finished() && err.finished())) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd fd{reader_event.get(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) > 0) drain_event(reader_event.get());
    }
    // Must be read before the abort is signalled, because a reader that gives up reports
    // finished() as well. If both are still open, only stdout is named.
    if (!out.finished()) outcome.unclosed_stream = "stdout";
    else if (!err.finished()) outcome.unclosed_stream = "stderr";
    signal_event(abort_readers.get());
    out.join();
    err.join();
    // A sink may refuse output that arrives after the leader's exit. The ending then becomes
    // ReadFailed while the exit status stays in the outcome; a run stopped for another reason
    // keeps its ending.
    if (outcome.ending == Ending::Exited && (out.failed() || err.failed())) {
        outcome.ending = Ending::ReadFailed;
        outcome.error = out.failed() ? out.error() : err.error();
    }
    return outcome;
}

}  // namespace ravel::agents
