#include "agents/codex/probe_run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "agents/child_reaping.h"
#include "core/text.h"
#include "process/contained_spawn.h"
#include "process/family_lock.h"
#include "process/process_probe.h"
#include "runtime/panic.h"

namespace ravel::agents::codex {

namespace {

using CodexProbeClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kCodexProbePoll{50};
constexpr std::chrono::milliseconds kCodexReapPoll{10};
/// How long output is still read after the run ended (a member of its group
/// may hold the pipe a little longer).
constexpr std::chrono::milliseconds kCodexOutputGrace{250};
constexpr char kCodexReaperThreadName[] = "codex-auth-probe-reaper";

/// The process group a run leads. The tree (the leader's birth identity)
/// makes sure a kill reaches this group only; without it the group id alone
/// is signalled, which is safe while the leader is unreaped or a member lives.
struct CodexProbeGroup {
    pid_t pgid = 0;
    std::optional<OwnedProcessTree> tree;

    void kill(std::string const& log_prefix) const {
        if (tree) {
            if (auto killed = tree->terminate(); !killed) spdlog::debug("{} {}", log_prefix, killed.error());
            return;
        }
        if (pgid > 0) ::kill(-pgid, SIGKILL);
    }
};

/// What the settling steps need, copied onto the reaper thread.
struct CodexProbeOwner {
    std::shared_ptr<claude_code::ProbeLedger> ledger;
    std::string log_prefix;
    std::chrono::milliseconds reap_limit;
    CodexProbeGroup group;
};

/// A run handed from the caller to the reaper thread; exactly one side takes it.
struct CodexProbeSlot {
    std::mutex mutex;
    std::optional<std::pair<Child, RegistrationPtr>> run;
};

bool codex_probe_group_alive(pid_t pgid) {
    for (auto const& member : proc::group_members(pgid))
        if (!member.zombie()) return true;
    return false;
}

// After the leader was reaped: kills what is left of its group and waits
// until no live member remains.
bool end_codex_probe_group(CodexProbeOwner const& owner) {
    pid_t const pgid = owner.group.pgid;
    if (pgid <= 0 || !codex_probe_group_alive(pgid)) return true;
    owner.group.kill(owner.log_prefix);
    auto const deadline = CodexProbeClock::now() + owner.reap_limit;
    for (;;) {
        if (!codex_probe_group_alive(pgid)) return true;
        if (CodexProbeClock::now() >= deadline) return false;
        std::this_thread::sleep_for(kCodexReapPoll);
    }
}

// The leader is reaped: once its whole group is gone, releases the ledger record.
void complete_probe_exit(CodexProbeOwner const& owner, RegistrationPtr const& registration) {
    if (!end_codex_probe_group(owner)) {
        spdlog::warn("{} process group {} outlived its leader; registration retained", owner.log_prefix,
                     owner.group.pgid);
        return;
    }
    if (!registration) return;
    if (auto released = owner.ledger->complete_exit(*registration); !released)
        spdlog::warn("{} reaped PID {} but could not release process registration: {}", owner.log_prefix,
                     registration->pid(), released.error());
}

std::optional<std::pair<Child, RegistrationPtr>> take_probe_run(CodexProbeSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return std::exchange(slot.run, std::nullopt);
}

void background_reap_probe(CodexProbeOwner const& owner, std::shared_ptr<CodexProbeSlot> const& slot) {
    auto run = take_probe_run(*slot);
    if (!run) return;
    auto& [child, registration] = *run;
    if (auto waited = child.wait(); !waited) {
        spdlog::warn("{} background reap failed: {}", owner.log_prefix, waited.error().text());
        return;
    }
    complete_probe_exit(owner, registration);
}

void handoff_probe_reaper(CodexProbeOwner const& owner, Child child, RegistrationPtr registration) {
    auto slot = std::make_shared<CodexProbeSlot>();
    slot->run.emplace(std::move(child), std::move(registration));
    try {
        std::thread([owner, slot] {
            set_current_thread_name(kCodexReaperThreadName);
            background_reap_probe(owner, slot);
        }).detach();
        return;
    } catch (std::system_error const& e) {
        spdlog::error("{} could not start background reaper: {}; reaping synchronously", owner.log_prefix, e.what());
    }
    auto run = take_probe_run(*slot);
    if (!run) return;
    auto& [left, left_registration] = *run;
    owner.group.kill(owner.log_prefix);
    if (!left.signal(SIGKILL))
        spdlog::debug("{} synchronous fallback kill returned: {}", owner.log_prefix, os_error_text(errno));
    if (auto waited = left.wait(); !waited) {
        spdlog::error("{} synchronous fallback reap failed: {}", owner.log_prefix, waited.error().text());
        return;
    }
    complete_probe_exit(owner, left_registration);
}

// Kills the whole group and reaps the leader in the foreground, for at most
// the reap limit; a leader that takes longer goes to the reaper thread.
void terminate_and_reap_probe(CodexProbeOwner const& owner, Child& child, RegistrationPtr registration) {
    // The leader is not reaped yet, so its pid still names its group.
    owner.group.kill(owner.log_prefix);
    if (!child.signal(SIGKILL)) {
        std::string reason = child.reaped() ? std::string("the child was already reaped") : os_error_text(errno);
        spdlog::debug("{} direct child kill returned: {}", owner.log_prefix, reason);
    }
    auto const deadline = CodexProbeClock::now() + owner.reap_limit;
    for (;;) {
        auto reaped = child.try_wait();
        if (!reaped) {
            spdlog::warn("{} foreground reap check failed ({}); handing child to a background waiter",
                         owner.log_prefix, reaped.error().text());
            handoff_probe_reaper(owner, std::move(child), std::move(registration));
            return;
        }
        if (*reaped) {
            complete_probe_exit(owner, registration);
            return;
        }
        if (CodexProbeClock::now() >= deadline) {
            spdlog::warn("{} direct child did not reap within {}; handing it to a background waiter",
                         owner.log_prefix, duration_debug_text(owner.reap_limit));
            handoff_probe_reaper(owner, std::move(child), std::move(registration));
            return;
        }
        std::this_thread::sleep_for(kCodexReapPoll);
    }
}

// Reads what the pipe holds now, waiting at most wait; false once it ended.
bool read_codex_probe_output(UniqueFd& pipe, std::string& into, std::chrono::milliseconds wait) {
    if (!pipe) return false;
    pollfd p{pipe.get(), POLLIN, 0};
    int const rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(wait.count(), 0)));
    if (rc <= 0) return rc == 0 || errno == EINTR;
    char buf[16384];
    ssize_t const n = ::read(pipe.get(), buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    pipe.reset();
    return false;
}

}  // namespace

CodexProbeResult run_codex_probe(CodexProbeSpec const& spec, claude_code::ProbeEnvironment const& env) {
    CodexProbeResult result;
    SpawnOptions options;
    options.argv.push_back(spec.program);
    options.argv.insert(options.argv.end(), spec.args.begin(), spec.args.end());
    options.in = Stdio::Null;
    options.out = spec.capture_stdout ? Stdio::Pipe : Stdio::Null;
    options.err = Stdio::Null;
    options.new_process_group = true;
    // Recorded below: it holds this instance's family lock.
    pid_tracker::hand_family_lock(options);
    auto spawned = spawn(options);
    if (!spawned) {
        result.ending = CodexProbeResult::Ending::SpawnFailed;
        result.error = spawned.error().text();
        return result;
    }
    Child& child = *spawned;
    pid_t const pgid = child.pid();
    CodexProbeOwner owner{env.ledger, spec.log_prefix, spec.reap_limit, {pgid, std::nullopt}};
    if (auto tree = attach_owned_process_tree(child))
        owner.group.tree = std::move(*tree);
    else
        spdlog::debug("{} {}", spec.log_prefix, tree.error());

    RegistrationPtr registration;
    if (auto registered = env.ledger->register_process(static_cast<std::uint32_t>(pgid),
                                                       pid_tracker::OwnedProcessKind::CodexAuthProbe)) {
        registration = std::move(*registered);
    } else {
        spdlog::warn("{} could not register PID {} for crash recovery: {}", spec.log_prefix, pgid, registered.error());
    }

    auto const deadline = CodexProbeClock::now() + spec.limit;
    for (;;) {
        auto exited = child.try_wait();
        if (!exited) {
            result.ending = CodexProbeResult::Ending::WaitFailed;
            result.error = exited.error().text();
            terminate_and_reap_probe(owner, child, std::move(registration));
            return result;
        }
        if (*exited) {
            // The output still in the pipe, and what the group writes shortly after.
            auto const grace = CodexProbeClock::now() + kCodexOutputGrace;
            while (CodexProbeClock::now() < grace &&
                   read_codex_probe_output(child.stdout_pipe(), result.stdout_text,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               grace - CodexProbeClock::now()))) {
            }
            child.stdout_pipe().reset();
            complete_probe_exit(owner, registration);
            result.ending = CodexProbeResult::Ending::Exited;
            result.status = **exited;
            return result;
        }
        auto const now = CodexProbeClock::now();
        if (now >= deadline) {
            result.ending = CodexProbeResult::Ending::TimedOut;
            child.stdout_pipe().reset();
            terminate_and_reap_probe(owner, child, std::move(registration));
            return result;
        }
        auto const wait = std::min(kCodexProbePoll, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        if (child.stdout_pipe()) {
            if (!read_codex_probe_output(child.stdout_pipe(), result.stdout_text, wait)) child.stdout_pipe().reset();
        } else {
            std::this_thread::sleep_for(wait);
        }
    }
}

}  // namespace ravel::agents::codex
