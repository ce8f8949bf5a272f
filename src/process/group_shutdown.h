// The ending half of the ledger: verified group shutdown (TERM, grace, KILL)
// under a claim, the release of a target that exited by itself, the exit
// settlement of this instance's records, and forced kills. No signal is sent
// unless the target's birth identity was checked immediately before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "process/ownership_ledger.h"

namespace ravel::pid_tracker {

/// The result of one signalling step.
class SignalOutcome {
public:
    enum class Kind {
        Sent,
        AlreadyExited,
        IdentityMismatch,
        IdentityUnavailable,
        GroupSignalRefused,
        GracePeriodActive,
        PermitExpired,
        Failed,
    };
    SignalOutcome(Kind kind = Kind::Sent, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
    static SignalOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }

    Kind kind() const { return kind_; }
    /// The operating system's message of a Failed outcome.
    std::string const& text() const { return text_; }
    /// "Sent", ..., or "Failed(\"...\")".
    std::string describe() const;
    bool operator==(SignalOutcome const&) const = default;

private:
    Kind kind_;
    std::string text_;
};

/// The result of releasing a record.
enum class ReleaseOutcome { Removed, AlreadyAbsent, StillRunning };
std::string_view release_outcome_name(ReleaseOutcome outcome);

/// What the exit settlement did.
struct CleanupReport {
    std::size_t terminated = 0;
    std::size_t removed = 0;
    std::size_t skipped_other_owner = 0;
    std::size_t retained = 0;
    std::vector<std::string> errors;
    /// "CleanupReport { terminated: 0, removed: 0, ..., errors: [] }".
    std::string describe() const;
};

/// A verified group shutdown in progress: holds the record's claim from
/// before the TERM signal until it is finished or dropped. Move-only.
class GroupShutdownPermit {
public:
    using Clock = std::chrono::steady_clock;

    GroupShutdownPermit(GroupShutdownPermit&&) noexcept = default;
    GroupShutdownPermit& operator=(GroupShutdownPermit&&) noexcept = default;

    SignalOutcome const& term_outcome() const { return term_outcome_; }
    Clock::time_point grace_deadline() const { return grace_deadline_; }
    Clock::time_point expiry() const { return expiry_; }
    PersistedProcessRecord const& record() const { return record_; }

    /// The KILL stage: sends SIGKILL to a group still verified as running,
    /// only between the grace deadline and the permit expiry (inclusive).
    TrackerResult<SignalOutcome> force_if_needed() { return force_if_needed_at(Clock::now()); }
    /// The same, judged at the given instant.
    TrackerResult<SignalOutcome> force_if_needed_at(Clock::time_point now);
    /// Removes the record once the group is gone; releases the claim always.
    /// When the leader is gone but members still run (a KILL has just
    /// reached them), they are given up to 2 s to exit before the group
    /// counts as still running; a live or unreadable leader is answered at once.
    TrackerResult<ReleaseOutcome> finish() &&;

private:
    friend TrackerResult<GroupShutdownPermit> start_group_shutdown(ProcessRegistration const&,
                                                                   std::chrono::nanoseconds);
    GroupShutdownPermit() = default;

    TrackerContext context_;
    RecordClaim claim_;
    PersistedProcessRecord record_;
    SignalOutcome term_outcome_;
    Clock::time_point grace_deadline_{};
    Clock::time_point expiry_{};
    bool forced_stage_ = false;
};

/// The TERM stage of a verified group shutdown (group kinds only). A record
/// claim this process holds (its own settlement of the record) is waited for
/// up to 5 s; another instance's claim is refused at once.
TrackerResult<GroupShutdownPermit> start_group_shutdown(ProcessRegistration const& registration,
                                                        std::chrono::nanoseconds grace);

/// Releases the record of a target that has exited by itself.
TrackerResult<ReleaseOutcome> complete_exit(ProcessRegistration const& registration);

/// Settles every record this instance owns (SIGKILL to verified targets, a
/// wait of about 0.5 s each, exact removal). Called at the final exit.
TrackerResult<CleanupReport> cleanup_current_instance_sync();
/// The same with a given context.
TrackerResult<CleanupReport> cleanup_current_instance_in(TrackerContext const& context);

/// ForeignOwner unless the registration's owner is this context's owner.
TrackerResult<void> ensure_current_owner(TrackerContext const& context, ProcessRegistration const& registration);

/// Checks the target's state and signals it only when it is Running: the
/// process through a pidfd opened before the check, or the group it leads.
/// InvalidPid for a pid of 1 or below, and for this process or its group.
TrackerResult<SignalOutcome> signal_target(OsProcessIdentity const& child, bool group, int sig);
/// SIGKILL to a record's verified target (group kinds: the whole group).
TrackerResult<SignalOutcome> signal_record(PersistedProcessRecord const& record);

/// How waiting for a target's exit ended.
enum class TargetExit { Exited, StillRunning, Unverifiable };
/// Up to 50 probes 10 ms apart, then one final probe.
TargetExit wait_for_target_exit(PersistedProcessRecord const& record);

/// SIGKILL to one process without a ledger record, only while it still has
/// the given birth identity; problems are logged.
void kill_pid_forced(OsProcessIdentity const& process);
/// SIGKILL to the process group led by leader, only while the leader still
/// has its birth identity (or, once it has exited, while the group still has
/// live members); problems are logged.
void force_kill_devserver_tree(OsProcessIdentity const& leader);

}  // namespace ravel::pid_tracker
