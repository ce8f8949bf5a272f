/*
 * Runs a short CLI command as a child process and captures its output, exit status and manner of
 * ending under one deadline. run_cli_probe spawns the child, has the request's callback register
 * it, drains both pipes through read_probe_pipe, then waits for the exit. A timeout or error goes
 * through one clean-up that kills the group and reaps the child, whereas a normal exit goes
 * through the release callback. run_version_probe is one such request, and SystemProbeLedger
 * forwards the ledger calls to pid_tracker and LedgerRegistrar.
 */
#include "agents/claude_code/cli_probe.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "agents/ledger_registrar.h"
#include "core/text.h"
#include "process/family_lock.h"
#include "process/ownership_ledger.h"

namespace ravel::agents::claude_code {

namespace {

namespace pt = pid_tracker;
using ProbeClock = std::chrono::steady_clock;

// Ended means end of file, so each writer has closed the pipe; Deadline and Failed may both leave
// partial output in the buffer.
enum class ProbeRead { Ended, Deadline, Failed };

// Reads fd to its end or until the deadline; err holds errno after Failed.
ProbeRead read_probe_pipe(int fd, ProbeClock::time_point deadline, std::string& into, int& err) {
    char buf[16384];
    for (;;) {
        // The remaining time is computed afresh on each pass, so interrupted or partial reads
        // cannot extend the deadline. The cast truncates, so less than a millisecond left already
        // counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProbeClock::now());
        if (left.count() <= 0) return ProbeRead::Deadline;
        pollfd p{fd, POLLIN, 0};
        // Each wait is capped at one second, which also keeps the value within int for a very long
        // limit; a poll that returns 0 just goes round to the deadline check.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return ProbeRead::Failed;
        }
        if (rc == 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // A read of 0 is end of file. It also comes when poll reports only a hang-up, which is
            // why the poll result flags need no separate look.
            return ProbeRead::Ended;
        } else if (errno != EINTR && errno != EAGAIN) {
            // EINTR and EAGAIN mean that nothing was read this time, so the loop polls again
            // instead of failing.
            err = errno;
            return ProbeRead::Failed;
        }
    }
}

// The version run's registration and release, logged under its own prefix.
RegistrationPtr register_version_probe(ProbeLedger& ledger, std::optional<std::uint32_t> pid) {
    if (!pid) return nullptr;
    auto registration = ledger.register_process(*pid, pt::OwnedProcessKind::ClaudeHandshakeProbe);
    if (!registration) {
        spdlog::warn("[claude version probe] could not register PID {} for crash recovery: {}", *pid,
                     registration.error());
        return nullptr;
    }
    return *registration;
}

}  // namespace

std::expected<RegistrationPtr, std::string> SystemProbeLedger::register_process(std::uint32_t pid,
                                                                               pt::OwnedProcessKind kind) {
    // The typed error of pid_tracker is flattened to its message here, because the ProbeLedger
    // interface carries errors as plain strings.
    auto registration = pt::register_process(pid, kind);
    if (!registration) return std::unexpected(registration.error().message());
    // The registration moves into shared ownership as a const object: the prober holds it for the
    // whole run and hands out only references or a raw pointer.
    return std::make_shared<pt::ProcessRegistration const>(std::move(*registration));
}

std::expected<RegistrationPtr, std::string> SystemProbeLedger::register_session_workspace(
    std::uint32_t pid, pt::OwnedProcessKind kind, std::string const& session_id,
    std::filesystem::path const& workspace) {
    return LedgerRegistrar().register_session_workspace(pid, kind, session_id, workspace);
}

std::expected<std::unique_ptr<ShutdownPermit>, std::string> SystemProbeLedger::start_group_shutdown(
    pt::ProcessRegistration const& registration, std::chrono::milliseconds grace) {
    return LedgerRegistrar().start_group_shutdown(registration, grace);
}

std::expected<pt::ReleaseOutcome, std::string> SystemProbeLedger::complete_exit(
    pt::ProcessRegistration const& registration) {
    return LedgerRegistrar().complete_exit(registration);
}

ProbeEnvironment ProbeEnvironment::system() { return ProbeEnvironment{std::make_shared<SystemProbeLedger>(), {}}; }

ProbeCapture run_cli_probe(ProbeRequest const& request, ProbeEnvironment const& env) {
    ProbeCapture capture;
    SpawnOptions options;
    // The program is its own first argument, so request.args holds only what follows it, such as
    // "--help".
    options.argv.push_back(request.program.string());
    options.argv.insert(options.argv.end(), request.args.begin(), request.args.end());
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    // Its own group, so that what the CLI starts ends with it at the deadline.
    options.new_process_group = true;
    // Recorded below: it holds this instance's family lock.
    pid_tracker::hand_family_lock(options);
    auto spawned = spawn(options);
    if (!spawned) {
        capture.ending = ProbeCapture::Ending::SpawnFailed;
        capture.error = spawned.error().text();
        return capture;
    }
    Child& child = *spawned;

    std::optional<std::uint32_t> pid;
    // A pid that is not positive becomes an empty optional before the cast to unsigned, so it
    // cannot reach the ledger as a huge number.
    if (child.pid() > 0) pid = static_cast<std::uint32_t>(child.pid());
    // Registered before the first read, so the record exists while the probe may be blocked on
    // output. Without a callback the child simply runs unregistered.
    RegistrationPtr registration = request.register_child ? request.register_child(pid) : nullptr;
    // The clock starts after spawning and registering, so a slow ledger does not use up the
    // child's time.
    auto const deadline = ProbeClock::now() + request.limit;

    ChildReaper const reaper(env.ledger, env.reap);
    // Shared by the timeout and error exits. The order matters: the group is killed while its id
    // is still valid, then the pipes are closed, and only then is the leader reaped; the
    // registration passed on may be null.
    auto clean_up = [&](std::string const& label) {
        // The leader is not reaped yet, so its group id still names its group.
        child.signal_group(SIGKILL);
        child.stdout_pipe().reset();
        child.stderr_pipe().reset();
        reaper.cleanup_spawned_child(child, label, registration.get());
    };

    // Standard output to its end first, then standard error.
    std::pair<UniqueFd*, std::string*> const outputs[] = {{&child.stdout_pipe(), &capture.stdout_text},
                                                          {&child.stderr_pipe(), &capture.stderr_text}};
    // Both streams share the one deadline: with a limit of 5000 ms, if standard output ends after
    // 4800 ms, standard error and the wait have 200 ms left between them. A descendant that keeps
    // a pipe open can bring on the timeout even after the leader has ended.
    for (auto [pipe, text] : outputs) {
        int err = 0;
        ProbeRead read = read_probe_pipe(pipe->get(), deadline, *text, err);
        if (read == ProbeRead::Deadline) {
            clean_up(request.timeout_label);
            capture.ending = ProbeCapture::Ending::TimedOut;
            return capture;
        }
        // When read errors are tolerated, control falls through to the reset below: the partial
        // text stays and the next stream is read.
        if (read == ProbeRead::Failed && request.read_errors_fail) {
            clean_up(request.failure_label);
            capture.ending = ProbeCapture::Ending::Failed;
            capture.error = os_error_text(err);
            return capture;
        }
        pipe->reset();
    }

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProbeClock::now());
    // Closed outputs do not prove that the child has ended, so the wait gets whatever time is
    // left, raised to zero if the deadline has just passed.
    auto waited = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!waited) {
        clean_up(request.failure_label);
        capture.ending = ProbeCapture::Ending::Failed;
        capture.error = waited.error().text();
        return capture;
    }
    // The result has two layers: the outer one is empty on a wait error, the inner one when the
    // child is still running at the deadline.
    if (!*waited) {
        clean_up(request.timeout_label);
        capture.ending = ProbeCapture::Ending::TimedOut;
        return capture;
    }
    capture.status = **waited;
    // A member of its group may still run after the leader ended; the group
    // id may now be reused, so nothing is signalled any more.
    if (registration && request.release_after_exit) request.release_after_exit(*registration);
    capture.ending = ProbeCapture::Ending::Exited;
    return capture;
}

std::optional<std::string> run_version_probe(std::filesystem::path const& program, ProbeEnvironment const& env,
                                             std::chrono::milliseconds limit) {
    ProbeRequest request;
    request.program = program;
    request.args = {"--version"};
    request.limit = limit;
    request.timeout_label = "claude version probe timeout";
    request.failure_label = "claude version probe I/O failure";
    request.register_child = [&](std::optional<std::uint32_t> pid) { return register_version_probe(*env.ledger, pid); };
    request.release_after_exit = [&](pt::ProcessRegistration const& registration) {
        if (auto released = env.ledger->complete_exit(registration); !released)
            spdlog::warn("[claude version probe] reaped PID {} but could not release registration: {}",
                         registration.pid(), released.error());
    };
    ProbeCapture capture = run_cli_probe(request, env);
    // A timeout, a spawn or read error and an unsuccessful exit all give the same empty answer;
    // callers learn no cause from it.
    if (capture.ending != ProbeCapture::Ending::Exited || !capture.status.success()) return std::nullopt;
    return std::string(trim(utf8_lossy(capture.stdout_text)));
}

}  // namespace ravel::agents::claude_code
