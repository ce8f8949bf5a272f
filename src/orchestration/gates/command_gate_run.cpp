/*
 * Runs one command through a supervised helper process and turns its end into a result or an error
 * string. The main path checks the request, spawns the helper behind a barrier, records its pid in
 * the ownership ledger and in the shared handle, and only then releases the barrier. Two pool
 * tasks drain stdout and stderr while the calling thread waits for exit, cancellation or the
 * deadline. Control then passes through the terminal lifecycle guard and settlement before a
 * result is built. The handle's process_mutex guards the published ownership, and an eventfd per
 * stream lets the caller abandon a blocked reader.
 */
#include "orchestration/gates/command_gate_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "orchestration/gates/command_gate_execution.h"
#include "orchestration/gates/command_gate_helper.h"
#include "orchestration/gates/command_gate_settlement.h"
#include "orchestration/store/command_executions.h"
#include "process/child_environment.h"
#include "process/family_lock.h"
#include "process/login_path.h"
#include "process/ownership_ledger.h"
#include "process/subprocess.h"
#include "runtime/task_pool.h"
#include "storage/database.h"
#include "worktree/worktree_roots.h"

namespace ravel::orchestration {

namespace {

using Clock = std::chrono::steady_clock;
using PipeResult = std::expected<std::string, std::string>;
constexpr std::size_t kReadChunk = 8192;
// Bounds each shutdown wait separately, so a timed-out gate can spend 2 s on the reap and another
// 2 s on its pipes.
constexpr auto kStopWait = std::chrono::seconds(2);
constexpr auto kSlice = std::chrono::milliseconds(10);

// One stream's reader task: its result and the switch that abandons it.
struct PipeCapture {
    std::future<PipeResult> result;
    // Shared with the reader task, so the descriptor stays open for as long as either side may
    // still poll or write it.
    std::shared_ptr<UniqueFd> abort;
};

PipeCapture start_pipe_reader(TaskPool& pool, UniqueFd pipe) {
    PipeCapture capture;
    // Nothing reads this eventfd's counter back, so a single write leaves it readable for good.
    capture.abort = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Shared pointers keep the lambda below copyable although a promise and a descriptor are
    // move-only.
    auto promise = std::make_shared<std::promise<PipeResult>>();
    capture.result = promise->get_future();
    auto shared_pipe = std::make_shared<UniqueFd>(std::move(pipe));
    pool.spawn([promise, shared_pipe, abort = capture.abort] {
        // The result is set before the pipe is closed, so a waiter may see it while the read end
        // is still open.
        promise->set_value(read_command_gate_pipe(shared_pipe->get(), abort->get()));
        shared_pipe->reset();
    });
    return capture;
}

void abort_reader(PipeCapture& capture) {
    std::uint64_t one = 1;
    // A repeated abort, or one sent after the reader has finished, is harmless because it only
    // raises the counter.
    if (capture.abort && capture.abort->valid()) [[maybe_unused]] ssize_t w = ::write(capture.abort->get(), &one, sizeof one);
}

// Both streams, once both readers are done before the deadline.
std::optional<std::expected<std::pair<std::string, std::string>, std::string>> collect_command_gate_pipes(
    PipeCapture& out, PipeCapture& err, Clock::time_point deadline) {
    // Neither future is consumed when time runs out, so the caller may try again with a later
    // deadline. Once this returns a value, even an error, it must not be called again, since get()
    // empties a future.
    if (out.result.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    if (err.result.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    auto take = [](PipeCapture& c, std::string_view name) -> std::expected<std::string, std::string> {
        // get() throws if the task was dropped before it set a value (a broken promise), and that
        // becomes an error string here.
        try {
            PipeResult r = c.result.get();
            if (!r) return std::unexpected(fmt::format("Cannot read command gate {}: {}", name, r.error()));
            return std::move(*r);
        } catch (std::exception const& e) {
            return std::unexpected(fmt::format("Command gate {} task failed: {}", name, e.what()));
        }
    };
    // A stdout error hides a stderr one, because stderr is not taken after stdout has failed.
    auto o = take(out, "stdout");
    if (!o) return std::unexpected(o.error());
    auto e = take(err, "stderr");
    if (!e) return std::unexpected(e.error());
    return std::pair{std::move(*o), std::move(*e)};
}

// What ended the wait for the helper.
enum class WaitEnd { Cancelled, Exited, Deadline, Failed };

WaitEnd wait_for_helper(Child& child, CommandGateRunHandle const& handle, Clock::time_point deadline,
                        std::string& error) {
    for (;;) {
        // Cancellation is tested before exit, so a gate that was cancelled and has also exited
        // counts as cancelled.
        if (handle->is_cancelled()) return WaitEnd::Cancelled;
        auto done = child.try_wait();
        if (!done) {
            error = done.error().message();
            return WaitEnd::Failed;
        }
        if (*done) return WaitEnd::Exited;
        auto const now = Clock::now();
        if (now >= deadline) return WaitEnd::Deadline;
        // The cast rounds down, so 1 ms is added: with 0.4 ms left poll waits 1 ms rather than
        // spinning with a timeout of 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd fds[2] = {{handle->cancel_fd(), POLLIN, 0}, {child.exit_fd(), POLLIN, 0}};
        // Poll skips a negative descriptor, so without an exit_fd nothing would report the exit
        // and try_wait has to be repeated every 10 ms. With one, the 60 s cap keeps a very distant
        // deadline within the range of int.
        int const timeout = child.exit_fd() >= 0 ? static_cast<int>(std::min<long long>(left, 60'000))
                                                 : static_cast<int>(std::min<long long>(left, kSlice.count()));
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
            error = os_error_text(errno);
            return WaitEnd::Failed;
        }
    }
}

// Adds a timeout without overflowing the clock: a value too large for the remaining range, such as
// the largest 64-bit number, becomes the latest time point instead of wrapping into the past.
Clock::time_point deadline_after(Clock::time_point from, std::uint64_t ms) {
    auto const max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from).count();
    if (ms >= static_cast<std::uint64_t>(max_ms)) return Clock::time_point::max();
    return from + std::chrono::milliseconds(ms);
}

// Settles the ledger record of a helper that could not be published.
std::optional<std::string> retire_unpublished_registration(pid_tracker::ProcessRegistration const& registration) {
    auto const deadline = Clock::now() + kStopWait;
    for (;;) {
        // The ledger is asked at least once before the deadline is looked at. No value means the
        // record is settled, and text means it is not.
        auto outcome = pid_tracker::complete_exit(registration);
        if (!outcome) return fmt::format("Cannot retire unpublished command gate ownership: {}", outcome.error().message());
        if (*outcome != pid_tracker::ReleaseOutcome::StillRunning) return std::nullopt;
        if (Clock::now() >= deadline)
            return fmt::format("Unpublished command gate group {} is still running after forced shutdown",
                               registration.pid());
        std::this_thread::sleep_for(kSlice);
    }
}

void release_authority(CommandGateSpawnAuthority* authority) {
    if (!authority) return;
    // Drops both holds early, the lifecycle guard first and then the fence. The authority object
    // itself stays usable, and a later terminal guard is acquired afresh.
    authority->lifecycle.reset();
    authority->fence = FairRwLock::ReadGuard();
}

}  // namespace

std::expected<void, std::string> publish_command_gate_process(CommandGateRunHandle const& handle, std::uint32_t pid,
                                                              pid_tracker::ProcessRegistration registration) {
    std::lock_guard lock(handle->process_mutex);
    // The pid marks the slot as taken, so a second publish fails and leaves the first owner's data
    // untouched until settlement clears it.
    if (handle->process.pid) return std::unexpected(std::string("Command gate process ownership was already published"));
    handle->process.pid = pid;
    handle->process.registration.emplace(std::move(registration));
    return {};
}

std::expected<std::string, std::string> read_command_gate_pipe(int fd, int abort_fd) {
    std::string stored;
    bool truncated = false;
    char buffer[kReadChunk];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {abort_fd, POLLIN, 0}};
        // A negative abort_fd leaves only the pipe in the set, and the read then cannot be
        // abandoned.
        int const n = ::poll(fds, abort_fd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        // Abort is checked before reading, so it wins over waiting data, and what was stored so
        // far is discarded.
        if (abort_fd >= 0 && (fds[1].revents & POLLIN)) return std::unexpected(std::string("reader was aborted"));
        // This runs after a hangup too: leftover bytes are read first, then read returns 0 and
        // ends the loop.
        ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (r == 0) break;
        std::size_t const got = static_cast<std::size_t>(r);
        // Reading goes on past the limit so that the writer never blocks on a full pipe. With
        // 2,097,000 bytes stored there is room for 152, so a full 8192-byte chunk adds 152 and
        // sets truncated. A stream of exactly 2,097,152 bytes is kept whole.
        if (stored.size() < kCommandGateOutputLimit) {
            std::size_t const room = kCommandGateOutputLimit - stored.size();
            stored.append(buffer, std::min(room, got));
            if (got > room) truncated = true;
        } else {
            truncated = true;
        }
    }
    if (truncated) {
        // Makes room for the mark inside the limit: 2,097,152 - 49 = 2,097,103 bytes of output,
        // then the 49-byte mark.
        stored.resize(kCommandGateOutputLimit - kCommandGateTruncationMark.size());
        stored.append(kCommandGateTruncationMark);
    }
    return stored;
}

CommandGateOutcome execute_reserved_command_gate(TaskPool& pool, std::string const& project_path,
                                                 std::string const& command, std::string const& execution_id,
                                                 std::uint64_t timeout_ms, CommandGateRunHandle const& handle,
                                                 CommandGateSpawnAuthority* authority,
                                                 std::unique_ptr<worktree::WorktreeLifecycleGuard>* terminal_slot) {
    // Taken before validation, so the reported duration includes the setup.
    auto const start = Clock::now();
    auto cwd = validate_command_gate_cwd(project_path);
    if (!cwd) return std::unexpected(cwd.error());
    if (trim(command).empty()) return std::unexpected(std::string("Command gate command cannot be empty"));
    if (timeout_ms == 0) return std::unexpected(std::string("Command gate timeout must be greater than zero"));
    // Cancellation before the spawn is an ordinary result flagged as cancelled, not an error.
    if (handle->is_cancelled()) return empty_command_gate_result(execution_id, start, false, true);

    auto prepared = UnixCommandGateBarrier::helper_command(command);
    if (!prepared) return std::unexpected(prepared.error());
    prepared->cwd = *cwd;
    // The helper inherits our environment with PATH replaced by the
    // login-shell PATH, which its shell then runs with.
    prepared->env = inherited_environment_with_path(login_shell_path());

    // A fence the caller already holds is kept. Otherwise it is taken here, before the owner and
    // snapshot checks, and held until the helper has been admitted, so both checks and the
    // admission fall under the same hold.
    if (authority && !authority->fence && authority->state) {
        auto fence = authority->state->orchestration_effect_lifecycle_fence(authority->owner.run_id);
        if (!fence) return std::unexpected(fence.error());
        authority->fence = FairRwLock::read_owned(*fence);
    }
    // Checked again because acquiring the fence can take time.
    if (handle->is_cancelled()) return empty_command_gate_result(execution_id, start, false, true);
    if (authority) {
        // The owner check needs a database and the snapshot check needs a recorded sha. Either is
        // skipped when its input is absent.
        if (authority->state && authority->state->db) {
            auto owner = validate_orchestration_command_gate_owner(*authority->state->db, authority->owner.run_id,
                                                                   authority->owner.step_id, authority->owner.attempt);
            if (!owner) return std::unexpected(owner.error().message());
        }
        if (authority->snapshot_sha)
            if (auto fresh = validate_command_gate_snapshot(*cwd, *authority->snapshot_sha); !fresh)
                return std::unexpected(fresh.error());
    }

    // Recorded below: the gate's group holds this instance's family lock.
    pid_tracker::hand_family_lock(*prepared);
    auto spawned = spawn(*prepared);
    if (!spawned)
        return std::unexpected(
            fmt::format("Cannot start orchestration command gate in '{}': {}", *cwd, spawned.error().message()));
    Child child = std::move(*spawned);
    // Ownership is recorded by pid, so a child without a usable one is killed and reaped at once.
    if (child.pid() <= 0) {
        child.signal(SIGKILL);
        (void)child.wait();
        return std::unexpected(std::string("Command gate child did not expose a process ID"));
    }
    auto const pid = static_cast<std::uint32_t>(child.pid());
    // From here the helper waits at the barrier. Registration and publication must both succeed
    // before it is released, so the command cannot start without a recorded owner.
    auto barrier = UnixCommandGateBarrier::attach(child);
    if (!barrier) {
        force_stop_unowned_command_gate(child, pid);
        return std::unexpected(barrier.error());
    }
    auto registration = pid_tracker::register_session_workspace(
        pid, pid_tracker::OwnedProcessKind::OrchestrationCommandGateGroup, execution_id, *cwd);
    if (!registration) {
        force_stop_unowned_command_gate(child, pid);
        return std::unexpected(fmt::format("Command gate ownership could not be recorded; PID {} was stopped: {}", pid,
                                           registration.error().message()));
    }
    // The handle gets a copy of the registration. The local one is still needed to retire the
    // ledger record if publishing fails, because settlement through the handle could not find it.
    if (auto published = publish_command_gate_process(handle, pid, *registration); !published) {
        force_stop_unowned_command_gate(child, pid);
        if (auto retire = retire_unpublished_registration(*registration))
            return std::unexpected(
                fmt::format("{}; additionally failed to retire exact PID ownership: {}", published.error(), *retire));
        return std::unexpected(published.error());
    }

    // Stops the owned helper after a failure of the admission or its pipes.
    auto fail_owned = [&](std::string error) -> CommandGateOutcome {
        // The terminal guard comes first so that the stop and its settlement run under it. The
        // original error is returned only when both steps succeed.
        if (auto terminal = acquire_command_gate_terminal_lifecycle_guard(authority, terminal_slot); !terminal)
            return std::unexpected(terminal.error());
        if (auto stopped = stop_owned_command_gate_child(child, handle, pid); !stopped)
            return std::unexpected(stopped.error());
        return std::unexpected(std::move(error));
    };

    // A gate cancelled by now is never released. It goes on through the normal path below, which
    // shuts it down and reports the cancellation.
    if (!handle->is_cancelled()) {
        if (auto released = std::move(*barrier).release(); !released) {
            release_authority(authority);
            return fail_owned(released.error());
        }
    }
    // The command may run for a long time, so the spawn holds are dropped as soon as admission is
    // decided.
    release_authority(authority);

    std::optional<std::string> shutdown_error, reap_error, wait_error, collection_error;
    bool timed_out = false;
    bool cancelled = false;
    if (handle->is_cancelled()) {
        if (auto begun = begin_command_gate_shutdown(handle); !begun) return fail_owned(begun.error());
    }

    if (!child.stdout_pipe().valid()) return fail_owned("Command gate stdout pipe was not created");
    if (!child.stderr_pipe().valid()) return fail_owned("Command gate stderr pipe was not created");
    // The readers start before the wait, since a helper that fills a pipe nobody drains would
    // block and never exit.
    PipeCapture out = start_pipe_reader(pool, std::move(child.stdout_pipe()));
    PipeCapture err = start_pipe_reader(pool, std::move(child.stderr_pipe()));

    std::optional<std::pair<std::string, std::string>> collected;
    std::string error_text;
    switch (wait_for_helper(child, handle, deadline_after(Clock::now(), timeout_ms), error_text)) {
        case WaitEnd::Cancelled:
            cancelled = true;
            break;
        case WaitEnd::Deadline:
            timed_out = true;
            break;
        case WaitEnd::Failed:
            wait_error = fmt::format("Cannot wait for command gate PID {}: {}", pid, error_text);
            break;
        case WaitEnd::Exited: {
            // This deadline counts from start, while the wait counted from its own beginning. With
            // a 1000 ms timeout and 200 ms of setup, a helper that exits 900 ms into the wait is
            // at 1100 ms and is marked timed out.
            auto const deadline = deadline_after(start, timeout_ms);
            if (Clock::now() >= deadline) {
                timed_out = true;
                break;
            }
            // The helper's exit does not close the pipes while a descendant still holds them.
            // Collecting in 10 ms slices keeps cancellation and the deadline effective meanwhile.
            for (;;) {
                if (handle->is_cancelled()) {
                    cancelled = true;
                    break;
                }
                auto const slice_end = std::min(deadline, Clock::now() + kSlice);
                if (auto got = collect_command_gate_pipes(out, err, slice_end)) {
                    if (*got) collected = std::move(**got);
                    else collection_error = got->error();
                    break;
                }
                if (Clock::now() >= deadline) {
                    timed_out = true;
                    break;
                }
            }
            break;
        }
    }

    if (timed_out || cancelled || wait_error || collection_error) {
        // The group is killed before the pipes are collected below, because they reach their end
        // only when the last writer is gone. An error here is kept for later so that the reap and
        // settlement still run.
        if (auto begun = begin_command_gate_shutdown(handle); !begun) shutdown_error = begun.error();
        child.signal(SIGKILL);
        if (!child.reaped()) {
            auto waited = child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kStopWait));
            if (!waited)
                reap_error = fmt::format("Cannot reap command gate PID {}: {}", pid, waited.error().message());
            else if (!*waited)
                reap_error = fmt::format("Command gate PID {} did not reap after shutdown", pid);
        }
        // Skipped when the exit branch already consumed the futures, as a second get() would
        // throw.
        if (!collected && !collection_error) {
            if (auto got = collect_command_gate_pipes(out, err, Clock::now() + kStopWait)) {
                if (*got) collected = std::move(**got);
                else collection_error = got->error();
            } else {
                // Without the abort both tasks could sit in poll indefinitely and occupy the pool.
                abort_reader(out);
                abort_reader(err);
                collection_error = fmt::format("Command gate PID {} stopped but its output pipes did not close", pid);
            }
        }
    }

    if (auto terminal = acquire_command_gate_terminal_lifecycle_guard(authority, terminal_slot); !terminal) {
        abort_reader(out);
        abort_reader(err);
        return std::unexpected(terminal.error());
    }
    // Settlement runs even when an earlier step failed, so the ledger record is released where
    // possible before an error is returned.
    auto settled = settle_command_gate_process(handle);

    // The first error in this order wins, and a settlement error comes last. Any of them replaces
    // the result, even for a gate that timed out or was cancelled.
    for (auto const* e : {&shutdown_error, &reap_error, &wait_error, &collection_error})
        if (*e) return std::unexpected(**e);
    if (!settled) return std::unexpected(settled.error());

    OrchestrationCommandGateResult result;
    result.execution_id = execution_id;
    result.duration_ms = command_gate_elapsed_ms(start);
    result.timed_out = timed_out;
    result.cancelled = cancelled;
    auto const& status = child.status();
    result.success = !timed_out && !cancelled && status && status->success();
    // After a timeout or cancellation the status may only reflect the forced kill, so no exit code
    // is reported. A status without a code also leaves the field unset.
    if (!timed_out && !cancelled && status && status->code) result.exit_code = *status->code;
    if (collected) {
        result.stdout_text = utf8_lossy(collected->first);
        result.stderr_text = utf8_lossy(collected->second);
    }
    return result;
}

}  // namespace ravel::orchestration
