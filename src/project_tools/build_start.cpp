/*
 * Runs a project command as a build and follows it to its proven end. start_build takes the
 * terminal mutation guard, reserves the entry, spawns the command in its own process group,
 * contains it, registers it with the ledger and attaches it to the run, in that order, so each
 * failure can undo the steps before it. The run task then has two readers feed one queue, turns
 * lines and one-second ticks into progress events, and ends the run once the group is proved gone.
 * The run map is shared with status and cancellation, so it is touched only under its lock, while
 * events are sent outside it.
 */
#include "project_tools/build_start.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "agents/ledger_registrar.h"
#include "agents/process_registrar.h"
#include "app_state/app_state.h"
#include "core/text.h"
#include "platform/shell.h"
#include "process/contained_spawn.h"
#include "process/family_lock.h"
#include "project_tools/build_artifacts.h"
#include "project_tools/build_runs.h"
#include "project_tools/build_shutdown.h"
#include "runtime/task_pool.h"
#include "terminal/terminal_commands.h"

namespace ravel {

using namespace std::chrono_literals;

namespace {

// Eighty probes have 79 pauses between them, so a group that never goes is given up on after about
// 79 × 25 ms = 1975 ms.
constexpr int kFreshGroupProbes = 80;
constexpr auto kFreshGroupProbePause = 25ms;
// This bounds one read, not one line: a longer line gathers in the reader's pending text over
// several reads.
constexpr std::size_t kReadBuffer = 8 * 1024;

/// The lines of both output streams in arrival order; closes when both
/// readers have ended.
class BuildLineQueue {
public:
    // The count must equal the number of readers started, because next() reports Closed only when
    // it has come down to zero.
    explicit BuildLineQueue(int senders) : senders_(senders) {}

    /// False once the receiver has gone.
    bool push(std::string line) {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) return false;
        lines_.push_back(std::move(line));
        ready_.notify_one();
        return true;
    }
    // Each reader must call this exactly once however it ends. Without it the count never reaches
    // zero and the run task goes on ticking; the notification wakes a receiver waiting on an empty
    // queue.
    void sender_done() {
        std::lock_guard lock(mutex_);
        --senders_;
        ready_.notify_one();
    }
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        lines_.clear();
    }

    enum class Wait { Line, Tick, Closed };
    /// A line, the tick deadline passing, or the queue closed and drained.
    Wait next(std::chrono::steady_clock::time_point tick_at, std::string& line) {
        std::unique_lock lock(mutex_);
        // The predicate guards against spurious wake-ups and also holds when nobody is left to
        // send, so the end is noticed at once instead of at the next tick.
        ready_.wait_until(lock, tick_at, [&] { return !lines_.empty() || senders_ == 0; });
        // Waiting lines win over both the deadline and the end. Lines queued before the last
        // reader left are therefore still delivered, and a steady flow of output puts ticks off
        // until the queue is empty.
        if (!lines_.empty()) {
            line = std::move(lines_.front());
            lines_.pop_front();
            return Wait::Line;
        }
        return senders_ == 0 ? Wait::Closed : Wait::Tick;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    int senders_;
    bool receiver_gone_ = false;
};

/// Reads one output stream into the queue line by line; stops at its end, a
/// read error, a line that is not UTF-8, or when the receiver is gone.
void run_build_reader(UniqueFd fd, std::shared_ptr<BuildLineQueue> queue) {
    std::string pending;
    char buffer[kReadBuffer];
    // The check is made on a whole line, not on each read, so a multi-byte character split between
    // two reads is joined before it is judged. One trailing carriage return is dropped first,
    // which makes "ok\r\n" arrive as "ok".
    auto deliver = [&](std::string line) {
        if (line.ends_with('\r')) line.pop_back();
        if (!is_valid_utf8(line)) return false;
        return queue->push(std::move(line));
    };
    bool open = true;
    while (open) {
        ssize_t const n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal that interrupts the read is not an end of the stream, so the read is simply
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A last line without a newline is delivered only at a proper end of stream; after a
            // read error the partial text is dropped.
            if (n == 0 && !pending.empty()) (void)deliver(std::move(pending));
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Cuts the finished lines and keeps the rest for the next read. With "ab\ncd" pending,
        // "ab" is delivered, start becomes 3, and the erase below leaves "cd".
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            if (!deliver(pending.substr(start, nl - start))) {
                open = false;
                break;
            }
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    // The descriptor is closed before the reader signs off. After an early stop this keeps the
    // build from blocking on a full pipe that nobody reads.
    fd.reset();
    queue->sender_done();
}

/// Kills, reaps and proves gone a group that was started and contained but
/// never registered; the reason when that cannot be proved.
std::expected<void, std::string> tear_down_fresh_group(Child& child, agents::ContainedProcessTree const& tree) {
    // The child was spawned as leader of a new group, so its pid is also the group id; the
    // negative value passed to kill below addresses the whole group.
    pid_t const pgid = child.pid();
    if (auto killed = tree.terminate(); !killed)
        return std::unexpected("fresh build containment termination failed: " + killed.error());
    // ESRCH means that no member is left, which is the aim here. Other failures are only logged,
    // since the probes below decide the result.
    if (::kill(-pgid, SIGKILL) != 0 && errno != ESRCH)
        spdlog::warn("[pid_tracker] Dev-server force kill for PID {} failed: {}", pgid, os_error_text(errno));
    // The leader has to be reaped before the probing: an unreaped zombie still belongs to the
    // group, and signal 0 would keep finding it.
    if (auto reaped = child.wait(); !reaped)
        return std::unexpected("fresh build leader reap failed: " + reaped.error().text());
    for (int probe = 1; probe <= kFreshGroupProbes; ++probe) {
        // Signal 0 delivers nothing and only tests for existence. Only ESRCH counts as proof; a
        // refusal such as EPERM means that something is still there.
        if (::kill(-pgid, 0) != 0 && errno == ESRCH) return {};
        if (probe < kFreshGroupProbes) std::this_thread::sleep_for(kFreshGroupProbePause);
    }
    return std::unexpected("fresh build process group " + std::to_string(pgid) + " could not be proved absent");
}

/// Records a start failure on the reserved run, ends it and announces the end.
void fail_reserved_run(Shell& app, AppState& state, BuildStartRequest const& r, std::string const& message) {
    // The message is pushed before the run is ended, under the same lock, so no reader of the map
    // sees an ended run without its reason. No record id is passed, as the reservation has no
    // registration yet.
    bool const ended = state.build_runs.with([&](BuildRunMap& runs) {
        if (auto it = runs.find(r.entry_id); it != runs.end() && it->second) it->second->push_line(message);
        return finish_run(runs, r.entry_id, std::nullopt, std::nullopt, std::nullopt);
    });
    if (ended)
        (void)app.try_emit("build-complete",
                           build_complete_payload(r.session_id, r.entry_id, false, std::nullopt, std::nullopt));
}

/// Everything the run task owns.
struct BuildRunTask {
    // The shell, the state and the pool are plain pointers and must outlive the task; the ledger,
    // the child and the containment are kept alive by shared ownership.
    Shell* app;
    AppState* state;
    std::shared_ptr<agents::ProcessRegistrar> ledger;
    TaskPool* pool;
    BuildStartRequest request;
    std::shared_ptr<Child> child;
    pid_tracker::ProcessRegistration registration;
    std::shared_ptr<agents::ContainedProcessTree> containment;
};

// A null line is a tick: it sends the run's current state without adding to its log. The payload
// is built under the lock and sent after it is released; nothing is sent when the entry is gone.
void emit_progress(BuildRunTask const& t, std::string const* line) {
    auto payload = t.state->build_runs.with([&](BuildRunMap& runs) -> std::optional<Json> {
        auto it = runs.find(t.request.entry_id);
        if (it == runs.end() || !it->second) return std::nullopt;
        if (line) it->second->push_line(*line);
        return build_progress_payload(t.request.entry_id, *it->second);
    });
    if (payload) (void)t.app->try_emit("build-progress", *payload);
}

// The order matters: drain both streams, reap the leader, stop its descendants, look for the
// artifact, prove the group gone, and only then end the run and announce it.
void run_build_task(BuildRunTask t) {
    std::string const& entry = t.request.entry_id;
    auto queue = std::make_shared<BuildLineQueue>(2);
    t.pool->spawn([fd = std::move(t.child->stdout_pipe()), queue]() mutable { run_build_reader(std::move(fd), queue); });
    t.pool->spawn([fd = std::move(t.child->stderr_pipe()), queue]() mutable { run_build_reader(std::move(fd), queue); });

    // The first tick is immediate and taken before the loop.
    auto next_tick = std::chrono::steady_clock::now() + 1s;
    for (;;) {
        std::string line;
        auto const got = queue->next(next_tick, line);
        if (got == BuildLineQueue::Wait::Closed) break;
        if (got == BuildLineQueue::Wait::Line) {
            emit_progress(t, &line);
            continue;
        }
        // When handling runs late, one event covers all missed deadlines. With a deadline at 1.0 s
        // and the clock at 3.4 s, the loop below moves it through 2.0 and 3.0 to 4.0.
        emit_progress(t, nullptr);
        auto const now = std::chrono::steady_clock::now();
        while (next_tick <= now) next_tick += 1s;  // missed ticks are skipped
    }

    std::optional<int> exit_code;
    // If the wait fails the exit code stays empty, and the build then counts as unsuccessful.
    if (auto status = t.child->wait(); status) exit_code = status->code;
    bool const success = exit_code && *exit_code == 0;

    std::optional<std::string> unproven;
    // The leader's exit says nothing about processes it left behind, so the tree is terminated
    // after a successful build too.
    if (auto killed = t.containment->terminate(); !killed)
        unproven = "contained build descendants could not be proved stopped: " + killed.error();

    // Both values are copied out so that the artifact search runs without the registry lock. If
    // the entry has gone, no candidates are left to look at.
    auto [candidates, started_at] = t.state->build_runs.with([&](BuildRunMap& runs) {
        auto it = runs.find(entry);
        if (it == runs.end() || !it->second)
            return std::pair(std::vector<std::string>{}, std::chrono::system_clock::now());
        return std::pair(it->second->artifact_candidates, it->second->started_at);
    });
    auto artifact = resolve_completion_artifact(success, candidates, t.request.working_dir, started_at);

    // The ledger is asked only when the containment reported no failure, so the first reason is
    // the one that gets recorded.
    if (!unproven) {
        if (auto proven = prove_registration_absent(*t.ledger, t.registration); !proven) unproven = proven.error();
    }

    bool finished = false;
    std::string const& record_id = t.registration.record_id();
    if (!unproven) {
        // The record id ties this ending to the task's own registration. A false result means the
        // run was not ended here, and no completion event is sent.
        finished = t.state->build_runs.with(
            [&](BuildRunMap& runs) { return finish_run(runs, entry, record_id, exit_code, artifact); });
    } else {
        std::string const message = "Build command exited, but its process group could not be proved absent: " + *unproven;
        t.state->build_runs.with([&](BuildRunMap& runs) {
            // A stop under way proves the group's end itself.
            auto it = runs.find(entry);
            if (it != runs.end() && it->second && it->second->stops_under_way > 0) return;
            record_shutdown_error(runs, entry, record_id, message);
        });
    }
    note_build_activity(*t.state, "build_end");
    if (finished)
        (void)t.app->try_emit("build-complete",
                              build_complete_payload(t.request.session_id, entry, success, exit_code, artifact));
    queue->close_receiver();
}

}  // namespace

// Success means that a run task was started or that the entry's run was still running; a build
// that fails later is reported by its events, not by this result.
std::expected<void, std::string> start_build(Shell& app, TaskPool& pool, AppState& state,
                                             std::shared_ptr<agents::ProcessRegistrar> ledger,
                                             BuildStartRequest const& r) {
    if (!ledger) ledger = std::make_shared<agents::LedgerRegistrar>();
    // Held until this function returns, on every path.
    auto guard = acquire_terminal_mutation_guard(state, r.session_id, r.working_dir);
    if (!guard) return std::unexpected(guard.error());

    // Reserving before the spawn makes a second start for the same entry stop here, before it can
    // launch a second process.
    bool const reserved = state.build_runs.with(
        [&](BuildRunMap& runs) { return begin_run(runs, r.entry_id, r.session_id, r.working_dir); });
    if (!reserved) return {};

    SpawnOptions options = login_shell_command(r.command);
    options.cwd = r.working_dir;
    // A command that tries to read input meets end of file at once instead of waiting for an
    // answer that cannot come.
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.new_process_group = true;
    // Recorded below: the build's group holds this instance's family lock.
    pid_tracker::hand_family_lock(options);
    auto spawned = spawn(options);
    if (!spawned) {
        std::string const message = "failed to start build: " + spawned.error().text();
        fail_reserved_run(app, state, r, message);
        return std::unexpected(message);
    }
    auto child = std::make_shared<Child>(std::move(*spawned));

    auto tree = attach_owned_process_tree(*child);
    if (!tree) {
        // No tree exists to terminate at this point, so the child is signalled directly and then
        // reaped, lest it stay a zombie.
        child->signal(SIGKILL);
        (void)child->wait();
        std::string const message = "failed to contain build process tree: " + tree.error();
        fail_reserved_run(app, state, r, message);
        return std::unexpected(message);
    }
    std::shared_ptr<agents::ContainedProcessTree> containment =
        std::make_shared<agents::OwnedContainedTree>(std::move(*tree));

    auto const pid = static_cast<std::uint32_t>(child->pid());
    auto registered = ledger->register_session_workspace(pid, pid_tracker::OwnedProcessKind::BuildProcessGroup,
                                                         r.session_id, r.working_dir);
    if (!registered) {
        std::string const message = "failed to register build process group: " + registered.error();
        auto torn_down = tear_down_fresh_group(*child, *containment);
        // Only a proven teardown lets the reservation end and the entry be started again.
        // Otherwise the run stays running with its group id noted, and the error names both
        // failures.
        if (torn_down) {
            fail_reserved_run(app, state, r, message);
            return std::unexpected(message);
        }
        std::string const blocked = message + "; " + torn_down.error() + ". Cleanup remains blocked.";
        state.build_runs.with([&](BuildRunMap& runs) {
            if (auto it = runs.find(r.entry_id); it != runs.end() && it->second) it->second->process_group_id = pid;
            record_shutdown_error(runs, r.entry_id, std::nullopt, blocked);
        });
        return std::unexpected(blocked);
    }
    pid_tracker::ProcessRegistration registration = **registered;

    // Attaching comes before the task is launched, because the task ends the run by this
    // registration's record id.
    bool const published = state.build_runs.with(
        [&](BuildRunMap& runs) { return attach_process(runs, r.entry_id, registration, containment); });
    // The reservation was ended while the process was being set up. The run needs no further
    // ending, so only the new group is stopped and the caller told.
    if (!published) {
        auto stopped = shutdown_build_group(*ledger, *containment, registration);
        (void)child->wait();
        if (stopped)
            return std::unexpected(std::string(
                "Build reservation ended before process publication; the fresh build group was stopped."));
        return std::unexpected(
            "Build reservation ended before process publication and safe teardown could not be proved: " +
            stopped.error());
    }
    note_build_activity(state, "build_start");
    // The registration and the containment are moved into the task, so neither may be used here
    // after this point.
    pool.spawn([task = BuildRunTask{&app, &state, ledger, &pool, r, child, std::move(registration),
                                    std::move(containment)}]() mutable { run_build_task(std::move(task)); });
    return {};
}

}  // namespace ravel
