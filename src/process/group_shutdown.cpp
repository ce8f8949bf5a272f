#include "process/group_shutdown.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "process/ledger_files.h"

namespace ravel::pid_tracker {

namespace {

using namespace std::chrono_literals;

constexpr int kExitProbes = 50;
constexpr auto kExitProbeInterval = 10ms;
constexpr auto kPermitWindow = 5s;
// How long a finished shutdown waits for the members of a group whose leader
// is gone, and how often it looks.
constexpr auto kMembersExitWait = 2000ms;
constexpr auto kMembersExitProbeInterval = 20ms;
// How long a shutdown waits for a record claim this process itself holds.
constexpr auto kOwnClaimWait = 5000ms;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

SignalOutcome outcome_of_kill(int rc, int err, bool group) {
    if (rc == 0) return SignalOutcome::Kind::Sent;
    if (err == ESRCH) return SignalOutcome::Kind::AlreadyExited;
    if (err == EPERM && group) return SignalOutcome::Kind::GroupSignalRefused;
    return SignalOutcome::failed(os_error_text(err));
}

SignalOutcome outcome_without_signal(OwnedTargetState state) {
    switch (state) {
    case OwnedTargetState::IdentityMismatch: return SignalOutcome::Kind::IdentityMismatch;
    case OwnedTargetState::Exited: return SignalOutcome::Kind::AlreadyExited;
    default: return SignalOutcome::Kind::IdentityUnavailable;
    }
}

std::string quoted_list(std::vector<std::string> const& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += debug_quote(texts[i]);
    }
    return out + "]";
}

}  // namespace

std::string SignalOutcome::describe() const {
    switch (kind_) {
    case Kind::Sent: return "Sent";
    case Kind::AlreadyExited: return "AlreadyExited";
    case Kind::IdentityMismatch: return "IdentityMismatch";
    case Kind::IdentityUnavailable: return "IdentityUnavailable";
    case Kind::GroupSignalRefused: return "GroupSignalRefused";
    case Kind::GracePeriodActive: return "GracePeriodActive";
    case Kind::PermitExpired: return "PermitExpired";
    case Kind::Failed: return fmt::format("Failed({})", debug_quote(text_));
    }
    return "?";
}

std::string_view release_outcome_name(ReleaseOutcome outcome) {
    switch (outcome) {
    case ReleaseOutcome::Removed: return "Removed";
    case ReleaseOutcome::AlreadyAbsent: return "AlreadyAbsent";
    case ReleaseOutcome::StillRunning: return "StillRunning";
    }
    return "?";
}

std::string CleanupReport::describe() const {
    return fmt::format(
        "CleanupReport {{ terminated: {}, removed: {}, skipped_other_owner: {}, retained: {}, errors: {} }}",
        terminated, removed, skipped_other_owner, retained, quoted_list(errors));
}

// ---- signalling --------------------------------------------------------------

TrackerResult<SignalOutcome> signal_target(OsProcessIdentity const& child, bool group, int sig) {
    // Whatever a record says: a signal to the group of 1 (or to -1) reaches
    // every process this one may signal, and this process and its group are
    // nobody's child.
    if (static_cast<std::int32_t>(child.pid) <= 1) return std::unexpected(TrackerError::invalid_pid(child.pid));
    auto const pid = static_cast<pid_t>(child.pid);
    if (pid == ::getpid() || pid == ::getpgrp()) return std::unexpected(TrackerError::own_process(child.pid));
    // The pidfd is opened before the identity is checked: when the check then
    // finds the recorded process under this pid, the pidfd refers to it, and
    // a signal through it can never reach a later process that reuses the pid.
    // For a group the leader's pidfd shows whether the leader ended after the
    // check; until then its pid, and so the group id, names no other process.
    UniqueFd pidfd(pidfd_open(pid));
    int const open_error = pidfd ? 0 : errno;
    OwnedTargetState state = target_state(child, group);
    if (state != OwnedTargetState::Running) return outcome_without_signal(state);
    if (group) {
        pollfd p{pidfd.get(), POLLIN, 0};
        if (pidfd && ::poll(&p, 1, 0) != 0) {
            // The leader ended meanwhile: the group id stays reserved only
            // while members remain, so look again right before the signal.
            state = target_state(child, group);
            if (state != OwnedTargetState::Running) return outcome_without_signal(state);
        }
        int rc = ::kill(-pid, sig);
        return outcome_of_kill(rc, rc == 0 ? 0 : errno, true);
    }
    if (pidfd) {
        int rc = pidfd_send_signal(pidfd.get(), sig);
        return outcome_of_kill(rc, rc == 0 ? 0 : errno, false);
    }
    if (open_error == ESRCH) return SignalOutcome(SignalOutcome::Kind::AlreadyExited);
    // No pidfd support: the identity was checked just before this call.
    int rc = ::kill(pid, sig);
    return outcome_of_kill(rc, rc == 0 ? 0 : errno, false);
}

TrackerResult<SignalOutcome> signal_record(PersistedProcessRecord const& record) {
    return signal_target(record.child, is_group_kind(record.kind), SIGKILL);
}

TargetExit wait_for_target_exit(PersistedProcessRecord const& record) {
    // Between probes the wait ends early when the child exits: its pidfd
    // becomes readable. The pidfd only shortens a pause; every decision is a
    // probe of the target's state.
    UniqueFd pidfd(is_valid_pid(record.child.pid) ? pidfd_open(static_cast<pid_t>(record.child.pid)) : -1);
    for (int i = 0; i < kExitProbes; ++i) {
        if (is_gone(owned_target_state(record))) return TargetExit::Exited;
        if (pidfd) {
            pollfd p{pidfd.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kExitProbeInterval.count())) != 0) pidfd.reset();
        } else {
            std::this_thread::sleep_for(kExitProbeInterval);
        }
    }
    switch (owned_target_state(record)) {
    case OwnedTargetState::Running: return TargetExit::StillRunning;
    case OwnedTargetState::Unverifiable: return TargetExit::Unverifiable;
    default: return TargetExit::Exited;
    }
}

TrackerResult<void> ensure_current_owner(TrackerContext const& context, ProcessRegistration const& registration) {
    if (registration.record().owner != context.owner)
        return std::unexpected(TrackerError::foreign_owner(registration.record_id()));
    return {};
}

// ---- verified group shutdown ---------------------------------------------------

TrackerResult<GroupShutdownPermit> start_group_shutdown(ProcessRegistration const& registration,
                                                        std::chrono::nanoseconds grace) {
    auto context = TRY(TrackerContext::global());
    if (!is_group_kind(registration.kind()))
        return std::unexpected(TrackerError::not_process_group(registration.kind()));
    TRY_VOID(ensure_current_owner(context, registration));
    // A claim this process holds is usually the short settlement of the
    // target's natural exit (a terminal's reader, a build's run task): the
    // shutdown waits for it and then finds the group gone or goes on.
    auto claim = TRY(claim_record_waiting_for_own_holder(context.paths, registration.record_id(), kOwnClaimWait));
    auto term = TRY(signal_target(registration.record().child, true, SIGTERM));

    using Clock = GroupShutdownPermit::Clock;
    auto const now = Clock::now();
    if (grace < std::chrono::nanoseconds::zero()) grace = std::chrono::nanoseconds::zero();
    auto const deadline = grace > Clock::time_point::max() - now ? now : now + grace;
    auto const expiry = kPermitWindow > Clock::time_point::max() - deadline ? deadline : deadline + kPermitWindow;

    GroupShutdownPermit permit;
    permit.context_ = std::move(context);
    permit.claim_ = std::move(claim);
    permit.record_ = registration.record();
    permit.forced_stage_ = term.kind() == SignalOutcome::Kind::Sent ||
                           term.kind() == SignalOutcome::Kind::GroupSignalRefused ||
                           term.kind() == SignalOutcome::Kind::Failed;
    permit.term_outcome_ = std::move(term);
    permit.grace_deadline_ = deadline;
    permit.expiry_ = expiry;
    return permit;
}

TrackerResult<SignalOutcome> GroupShutdownPermit::force_if_needed_at(Clock::time_point now) {
    if (!forced_stage_) return term_outcome_;
    if (now < grace_deadline_) return SignalOutcome(SignalOutcome::Kind::GracePeriodActive);
    if (now > expiry_) return SignalOutcome(SignalOutcome::Kind::PermitExpired);
    return signal_target(record_.child, true, SIGKILL);
}

namespace {

// Whether the group's leader is gone while other members still run: right
// after a KILL they are usually still on their way out.
bool only_members_remain(PersistedProcessRecord const& record) {
    return is_gone(target_state(record.child, /*group=*/false)) &&
           owned_target_state(record) == OwnedTargetState::Running;
}

// Removes the record of a target that is gone; StillRunning otherwise. A
// group whose leader is gone is first given up to members_wait for its
// remaining members to exit; a live or unreadable leader is answered at once.
TrackerResult<ReleaseOutcome> release_if_gone(TrackerContext const& context, PersistedProcessRecord const& record,
                                              std::chrono::milliseconds members_wait) {
    auto presence = TRY(persisted_record_value_matches(context.paths, record));
    if (members_wait > std::chrono::milliseconds::zero() && is_group_kind(record.kind)) {
        auto const deadline = std::chrono::steady_clock::now() + members_wait;
        while (only_members_remain(record) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kMembersExitProbeInterval);
    }
    if (!is_gone(owned_target_state(record))) return ReleaseOutcome::StillRunning;
    if (presence == RecordPresence::Absent) return ReleaseOutcome::AlreadyAbsent;
    auto removed = TRY(remove_record_exact(context.paths, record));
    return removed == RecordPresence::Present ? ReleaseOutcome::Removed : ReleaseOutcome::AlreadyAbsent;
}

}  // namespace

TrackerResult<ReleaseOutcome> GroupShutdownPermit::finish() && {
    auto result = release_if_gone(context_, record_, kMembersExitWait);
    claim_.release();
    return result;
}

TrackerResult<ReleaseOutcome> complete_exit(ProcessRegistration const& registration) {
    auto context = TRY(TrackerContext::global());
    TRY_VOID(ensure_current_owner(context, registration));
    auto claim = TRY(try_claim_record(context.paths, registration.record_id()));
    if (!claim) return ReleaseOutcome::StillRunning;
    auto result = release_if_gone(context, registration.record(), std::chrono::milliseconds::zero());
    claim->release();
    return result;
}

// ---- exit settlement -------------------------------------------------------------

TrackerResult<CleanupReport> cleanup_current_instance_sync() {
    auto context = TRY(TrackerContext::global());
    return cleanup_current_instance_in(context);
}

namespace {

// Records settled together: their targets are signalled one after another
// and then awaited together, and their removals share one directory flush.
// Each holds a claim and a pidfd while its batch is settled.
constexpr std::size_t kSettleBatch = 64;

// One record of the exit settlement while its batch is settled.
struct Settling {
    enum class Step { Done, Retain, Remove, Wait };
    Step step = Step::Done;
    PersistedProcessRecord record;
    std::optional<RecordClaim> claim;
    std::optional<std::string> error;
    bool skipped_other_owner = false;
    bool terminated = false;
    bool removed = false;
    // Exit wait: the probes made so far, when the next one is due, and the
    // pidfd whose readiness (the child exited) makes it due at once.
    int probes = 0;
    std::chrono::steady_clock::time_point due{};
    UniqueFd pidfd;

    void retain(std::optional<TrackerError> const& e = std::nullopt) {
        step = Step::Retain;
        if (e) error = e->message();
    }
};

// Everything up to the signal: read, owner, claim, verification, state,
// SIGKILL. Leaves the record waiting, to be removed, retained or done.
void begin_settling(TrackerContext const& context, std::filesystem::path const& file, Settling& s) {
    auto record = read_record(file);
    if (!record) return s.retain(record.error());
    s.record = std::move(*record);
    if (s.record.owner != context.owner) {
        s.skipped_other_owner = true;
        return;
    }
    auto claim = try_claim_record(context.paths, s.record.record_id);
    if (!claim) return s.retain(claim.error());
    if (!*claim) return s.retain();
    s.claim = std::move(*claim);
    auto presence = persisted_record_value_matches(context.paths, s.record);
    if (!presence) return s.retain(presence.error());
    if (*presence == RecordPresence::Absent) return;

    auto state = owned_target_state(s.record);
    if (is_gone(state)) {
        s.step = Settling::Step::Remove;
        return;
    }
    if (state == OwnedTargetState::Unverifiable) return s.retain();
    auto outcome = signal_record(s.record);
    if (!outcome) return s.retain(outcome.error());
    if (outcome->kind() != SignalOutcome::Kind::Sent && outcome->kind() != SignalOutcome::Kind::AlreadyExited)
        return s.retain();
    s.step = Settling::Step::Wait;
    s.due = std::chrono::steady_clock::now();
    if (is_valid_pid(s.record.child.pid)) s.pidfd.reset(pidfd_open(static_cast<pid_t>(s.record.child.pid)));
}

// The exit wait of every signalled record, side by side. Each record gets
// what wait_for_target_exit gives one: up to 50 probes, each followed by a
// pause of 10 ms that its own pidfd may cut short, then one final probe.
void await_signalled(std::vector<Settling>& batch) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        auto const now = Clock::now();
        bool waiting = false;
        Clock::time_point next = Clock::time_point::max();
        for (auto& s : batch) {
            if (s.step != Settling::Step::Wait) continue;
            if (s.due <= now) {
                if (s.probes == kExitProbes) {
                    // The final probe decides.
                    auto state = owned_target_state(s.record);
                    if (state == OwnedTargetState::Running || state == OwnedTargetState::Unverifiable) {
                        s.retain();
                    } else {
                        s.step = Settling::Step::Remove;
                        s.terminated = true;
                    }
                    continue;
                }
                ++s.probes;
                if (is_gone(owned_target_state(s.record))) {
                    s.step = Settling::Step::Remove;
                    s.terminated = true;
                    continue;
                }
                s.due = Clock::now() + kExitProbeInterval;
            }
            waiting = true;
            next = std::min(next, s.due);
        }
        if (!waiting) return;

        std::vector<pollfd> fds;
        std::vector<Settling*> owners;
        for (auto& s : batch) {
            if (s.step != Settling::Step::Wait || !s.pidfd) continue;
            fds.push_back(pollfd{s.pidfd.get(), POLLIN, 0});
            owners.push_back(&s);
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        int timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        if (fds.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            continue;
        }
        if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            // The pause of this record ends now; its pidfd has done its part.
            owners[i]->pidfd.reset();
            owners[i]->due = Clock::now();
        }
    }
}

// Removes the batch's records exactly and flushes the directory once before
// any of them counts as removed.
void remove_settled(TrackerContext const& context, std::vector<Settling>& batch) {
    std::vector<Settling*> unlinked;
    for (auto& s : batch) {
        if (s.step != Settling::Step::Remove) continue;
        auto removed = unlink_record_exact(context.paths, s.record);
        if (!removed) {
            s.retain(removed.error());
            continue;
        }
        if (*removed == RecordPresence::Present) {
            unlinked.push_back(&s);
        } else {
            s.removed = true;
        }
    }
    if (unlinked.empty()) return;
    auto synced = sync_records_dir(context.paths);
    for (Settling* s : unlinked) {
        if (synced) {
            s->removed = true;
        } else {
            s->retain(synced.error());
        }
    }
}

}  // namespace

TrackerResult<CleanupReport> cleanup_current_instance_in(TrackerContext const& context) {
    TRY_VOID(ensure_layout(context.paths));
    CleanupReport report;
    auto files = TRY(record_files(context.paths));
    for (std::size_t first = 0; first < files.size(); first += kSettleBatch) {
        std::size_t const count = std::min(kSettleBatch, files.size() - first);
        std::vector<Settling> batch(count);
        for (std::size_t i = 0; i < count; ++i) begin_settling(context, files[first + i], batch[i]);
        await_signalled(batch);
        remove_settled(context, batch);
        // Counted in file order; the claims are released with the batch.
        for (auto& s : batch) {
            if (s.skipped_other_owner) ++report.skipped_other_owner;
            if (s.step == Settling::Step::Retain) {
                ++report.retained;
                if (s.error) report.errors.push_back(std::move(*s.error));
            }
            if (s.removed) {
                ++report.removed;
                if (s.terminated) ++report.terminated;
            }
        }
    }
    return report;
}

// ---- forced kills -------------------------------------------------------------------

void kill_pid_forced(OsProcessIdentity const& process) {
    if (!is_valid_pid(process.pid)) {
        spdlog::warn("[pid_tracker] Invalid PID for force kill {}: {}", process.pid,
                     TrackerError::invalid_pid(process.pid).message());
        return;
    }
    auto outcome = signal_target(process, false, SIGKILL);
    if (!outcome) {
        spdlog::warn("[pid_tracker] Force kill for PID {} failed: {}", process.pid, outcome.error().message());
    } else if (outcome->kind() != SignalOutcome::Kind::Sent &&
               outcome->kind() != SignalOutcome::Kind::AlreadyExited) {
        spdlog::warn("[pid_tracker] Force kill for PID {} returned {}", process.pid, outcome->describe());
    }
}

void force_kill_devserver_tree(OsProcessIdentity const& leader) {
    if (!is_valid_pid(leader.pid)) {
        spdlog::warn("[pid_tracker] Invalid dev-server PID {}: {}", leader.pid,
                     TrackerError::invalid_pid(leader.pid).message());
        return;
    }
    auto outcome = signal_target(leader, true, SIGKILL);
    if (!outcome) {
        spdlog::warn("[pid_tracker] Dev-server force kill for PID {} failed: {}", leader.pid,
                     outcome.error().message());
    } else if (outcome->kind() != SignalOutcome::Kind::Sent &&
               outcome->kind() != SignalOutcome::Kind::AlreadyExited) {
        spdlog::warn("[pid_tracker] Dev-server force kill for PID {} returned {}", leader.pid, outcome->describe());
    }
}

}  // namespace ravel::pid_tracker
