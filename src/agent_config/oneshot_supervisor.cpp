#include "agent_config/oneshot_supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/child_reaping.h"
#include "app_state/app_state.h"
#include "agents/ledger_registrar.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "process/contained_spawn.h"
#include "process/ownership_ledger.h"
#include "runtime/own_task.h"
#include "worktree/integration_guard.h"

namespace ravel::agent_config {

namespace {

namespace pt = pid_tracker;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBuffer = 8192;

class SystemOneshotLedger final : public OneshotLedger {
public:
    std::expected<agents::RegistrationPtr, std::string> register_workspace(
        std::uint32_t pid, pt::OwnedProcessKind kind, std::filesystem::path const& workspace) override {
        auto registration = pt::register_workspace(pid, kind, workspace);
        if (!registration) return std::unexpected(registration.error().message());
        return std::make_shared<pt::ProcessRegistration const>(std::move(*registration));
    }
    std::expected<agents::RegistrationPtr, std::string> register_session_workspace(
        std::uint32_t pid, pt::OwnedProcessKind kind, std::string const& session_id,
        std::filesystem::path const& workspace) override {
        return inner_.register_session_workspace(pid, kind, session_id, workspace);
    }
    std::expected<std::unique_ptr<agents::ShutdownPermit>, std::string> start_group_shutdown(
        pt::ProcessRegistration const& registration, std::chrono::milliseconds grace) override {
        return inner_.start_group_shutdown(registration, grace);
    }
    std::expected<pt::ReleaseOutcome, std::string> complete_exit(pt::ProcessRegistration const& registration) override {
        return inner_.complete_exit(registration);
    }

private:
    agents::LedgerRegistrar inner_;
};

/// What a stream reader kept.
struct Drained {
    std::string bytes;
    bool truncated = false;
};
using DrainOutcome = std::expected<Drained, std::string>;

// Reads a pipe to its end, keeping at most the cap; stops early (with an
// error the join replaces) once abort_fd becomes readable.
DrainOutcome drain_bounded_output(int fd, int abort_fd) {
    Drained kept;
    char buffer[kReadBuffer];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {abort_fd, POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("Could not read command output: " + os_error_text(errno));
        }
        if (fds[1].revents != 0) return std::unexpected(std::string("aborted"));
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return kept;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected("Could not read command output: " + os_error_text(errno));
        }
        auto const got = static_cast<std::size_t>(n);
        std::size_t const room = kOneshotOutputCap > kept.bytes.size() ? kOneshotOutputCap - kept.bytes.size() : 0;
        kept.bytes.append(buffer, std::min(room, got));
        if (room < got) kept.truncated = true;
    }
}

// One stream reader on a thread of its own, stoppable through its eventfd.
class OutputReader {
public:
    OutputReader(UniqueFd pipe, std::string name) : name_(std::move(name)), pipe_(std::move(pipe)) {
        abort_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        std::promise<DrainOutcome> promise;
        outcome_ = promise.get_future();
        thread_ = std::thread([this, promise = std::move(promise)]() mutable {
            try {
                promise.set_value(drain_bounded_output(pipe_.get(), abort_.get()));
            } catch (std::exception const& e) {
                promise.set_value(std::unexpected(fmt::format("Command {} reader failed: {}", name_, e.what())));
            } catch (...) {
                promise.set_value(std::unexpected(fmt::format("Command {} reader failed: unknown failure", name_)));
            }
            pipe_.reset();
        });
    }
    OutputReader(OutputReader const&) = delete;
    OutputReader& operator=(OutputReader const&) = delete;
    ~OutputReader() {
        if (thread_.joinable()) stop_and_join();
    }

    // The reader's outcome within the join limit; past it the reader is
    // stopped and waited for.
    DrainOutcome join() {
        if (outcome_.wait_for(kOneshotReaderJoin) != std::future_status::ready) {
            stop_and_join();
            return std::unexpected(fmt::format("Command {} reader did not close after process-group shutdown", name_));
        }
        thread_.join();
        return outcome_.get();
    }

private:
    void stop_and_join() {
        std::uint64_t one = 1;
        if (abort_.valid()) (void)!::write(abort_.get(), &one, sizeof one);
        thread_.join();
    }

    std::string name_;
    UniqueFd pipe_;
    UniqueFd abort_;
    std::future<DrainOutcome> outcome_;
    std::thread thread_;
};

// Kills and reaps the child when the run unwinds by an exception: a started
// child never outlives its run unseen (its ledger record, if written, stays
// for the recovery).
class KillOnUnwind {
public:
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

enum class WaitEnd { Exited, TimedOut, Failed };

// Waits until the child has ended without reaping it, so that its process
// group id cannot name another group while the group is ended.
WaitEnd wait_unreaped(Child& child, Clock::time_point deadline, std::string& error) {
    for (;;) {
        auto exited = child.has_exited();
        if (!exited) {
            error = exited.error().text();
            return WaitEnd::Failed;
        }
        if (*exited) return WaitEnd::Exited;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return WaitEnd::TimedOut;
        if (child.exit_fd() >= 0) {
            pollfd p{child.exit_fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) {
                error = os_error_text(errno);
                return WaitEnd::Failed;
            }
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
}

std::string whole_seconds(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

std::shared_ptr<OneshotLedger> system_oneshot_ledger() { return std::make_shared<SystemOneshotLedger>(); }

std::string decode_bounded_output(std::string const& bytes, bool truncated) {
    std::string text = utf8_lossy(bytes);
    if (truncated) text += fmt::format("\n[output truncated after {} bytes]", kOneshotOutputCap);
    return text;
}

std::expected<OneshotResult, std::string> supervise_oneshot_command(OneshotRequest request,
                                                                    std::shared_ptr<OneshotLedger> ledger) {
    SpawnOptions options;
    options.argv.push_back(request.program);
    options.argv.insert(options.argv.end(), request.args.begin(), request.args.end());
    options.cwd = request.working_directory;
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.new_process_group = true;
    auto spawned = spawn(options);
    if (!spawned) return std::unexpected("Failed to run command: " + spawned.error().text());
    Child& child = *spawned;
    KillOnUnwind const unwind_guard(child);
    std::string const label = "oneshot-command:" + uuid_v4();
    agents::ChildReaper const reaper(ledger);

    auto tree = attach_owned_process_tree(child);
    if (!tree) {
        reaper.cleanup_spawned_child(child, label, nullptr);
        return std::unexpected("Failed to contain one-shot command process tree: " + tree.error());
    }
    agents::OwnedContainedTree const contained(*tree);
    if (child.pid() <= 0) {
        reaper.cleanup_spawned_child(child, label, nullptr);
        return std::unexpected(std::string("spawned child has no OS process id"));
    }
    auto const pid = static_cast<std::uint32_t>(child.pid());
    auto registered = ledger->register_workspace(pid, pt::OwnedProcessKind::OneshotCommandGroup,
                                                 request.working_directory);
    if (!registered) {
        ::kill(-tree->pgid(), SIGKILL);
        reaper.terminate_and_reap_child(child, label);
        return std::unexpected(fmt::format("could not persist ownership for spawned PID {}: {}", pid, registered.error()));
    }
    agents::RegistrationPtr const registration = *registered;

    if (!child.stdout_pipe().valid() || !child.stderr_pipe().valid()) {
        std::string message = !child.stdout_pipe().valid()
                                  ? "One-shot command stdout was not captured after process registration"
                                  : "One-shot command stderr was not captured after process registration";
        if (!reaper.cleanup_contained_spawned_child(child, *registration, contained, label))
            message += "; the owned process group could not be proven absent and its durable recovery record was "
                       "retained";
        return std::unexpected(std::move(message));
    }

    std::optional<std::string> failure;
    std::optional<int> exit_code;
    {
        OutputReader out_reader(std::move(child.stdout_pipe()), "stdout");
        OutputReader err_reader(std::move(child.stderr_pipe()), "stderr");

        std::string wait_error;
        switch (wait_unreaped(child, Clock::now() + request.time_limit, wait_error)) {
        case WaitEnd::TimedOut:
            failure = reaper.cleanup_contained_spawned_child(child, *registration, contained, label)
                          ? fmt::format("Command timed out after {}s", whole_seconds(request.time_limit))
                          : fmt::format("Command timed out after {}s and its process group could not be proven absent; "
                                        "durable recovery remains armed",
                                        whole_seconds(request.time_limit));
            break;
        case WaitEnd::Failed:
            failure = reaper.cleanup_contained_spawned_child(child, *registration, contained, label)
                          ? "Failed while waiting for command: " + wait_error
                          : "Failed while waiting for command: " + wait_error +
                                "; its process group could not be proven absent and durable recovery remains armed";
            break;
        case WaitEnd::Exited: {
            // Whatever the leader left running in its group goes with it.
            auto terminated = tree->terminate();
            auto status = child.wait();
            if (!terminated) {
                failure = "The command leader exited, but its complete process tree could not be proven absent; "
                          "durable recovery remains armed: " +
                          terminated.error();
            } else if (!reaper.settle_reaped_process_registration(*registration, label)) {
                failure = "The command leader exited, but its complete process group could not be proven absent; "
                          "durable recovery remains armed";
            } else if (status) {
                exit_code = status->code;
            }
            break;
        }
        }

        auto out = out_reader.join();
        auto err = err_reader.join();
        if (!failure && !out) failure = out.error();
        if (!failure && !err) failure = err.error();
        if (!failure) {
            OneshotResult result{decode_bounded_output(out->bytes, out->truncated),
                                 decode_bounded_output(err->bytes, err->truncated), exit_code};
            request.guard.reset();
            return result;
        }
    }
    request.guard.reset();
    return std::unexpected(std::move(*failure));
}

std::expected<OneshotResult, std::string> run_detached_oneshot_supervisor(TaskPool& pool, OneshotRequest request,
                                                                          std::shared_ptr<OneshotLedger> ledger) {
    auto outcome = run_on_own_task(pool, [request = std::move(request), ledger = std::move(ledger)]() mutable {
        return supervise_oneshot_command(std::move(request), std::move(ledger));
    });
    if (!outcome) return std::unexpected(std::string("One-shot command supervisor ended without a result"));
    return std::move(*outcome);
}

}  // namespace ravel::agent_config

namespace ravel::agent_config {

std::expected<OneshotResult, std::string> run_oneshot_command(AppState& state, TaskPool& pool,
                                                              std::shared_ptr<OneshotLedger> ledger,
                                                              std::string const& project_path,
                                                              std::vector<std::string> const& args) {
    auto guard = worktree::acquire_unsupervised_repository_mutation_guard(state, {project_path});
    if (!guard) return std::unexpected(std::move(guard.error()));
    std::optional<std::string> program;
    {
        auto held = state.claude_binary_override.lock();
        program = *held;
    }
    if (!program) return std::unexpected(std::string("Claude binary not found"));
    OneshotRequest request;
    request.program = *program;
    request.working_directory = project_path;
    request.args = args;
    request.time_limit = kOneshotCommandLimit;
    request.guard = std::make_shared<worktree::WorktreeLifecycleGuard>(std::move(*guard));
    return run_detached_oneshot_supervisor(pool, std::move(request), std::move(ledger));
}

}  // namespace ravel::agent_config
