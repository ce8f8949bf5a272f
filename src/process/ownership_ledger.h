// Registration of owned processes in the ledger, the state of a recorded
// process or process group, cross-process claims on records, and exact
// comparison and removal of record files.
//
// Every owner and child is judged by its birth identity through core's one
// judgement (judge_process, with process_probe's birth_mark): an owner or
// child of another pid namespace, boot or machine is gone only by a proof
// that holds there (its pid's, or its instance's family lock), and is never
// signalled, nor its group looked for, unless its pid is counted as this
// process counts pids (numbered_here).
//
// Record claims are flock locks, which refuse a second descriptor of this
// process as they refuse another process; this process lists the claims it
// holds (by the lock file's device and inode, listed and unlisted together
// with the lock), so it can tell its own holder from another instance's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.h"
#include "process/ownership_record.h"

namespace ravel::pid_tracker {

/// The handle registration returns: a copy of the record that was written or
/// found. Its holder keeps it beside the child for the life of the child.
class ProcessRegistration {
public:
    explicit ProcessRegistration(PersistedProcessRecord record) : record_(std::move(record)) {}
    PersistedProcessRecord const& record() const { return record_; }
    std::string const& record_id() const { return record_.record_id; }
    std::uint32_t pid() const { return record_.child.pid; }
    OwnedProcessKind kind() const { return record_.kind; }

private:
    PersistedProcessRecord record_;
};

/// Registers pid (bound to nothing).
TrackerResult<ProcessRegistration> register_process(std::uint32_t pid, OwnedProcessKind kind);
/// Registers pid bound to a workspace directory.
TrackerResult<ProcessRegistration> register_workspace(std::uint32_t pid, OwnedProcessKind kind,
                                                      std::filesystem::path const& workspace);
/// Registers pid bound to a session (or command-gate execution) and a workspace.
TrackerResult<ProcessRegistration> register_session_workspace(std::uint32_t pid, OwnedProcessKind kind,
                                                              std::string_view session_id,
                                                              std::filesystem::path const& workspace);
/// Writes the record of pid, or returns the one that already records the same
/// process with the same owner, kind and binding.
TrackerResult<PersistedProcessRecord> register_in(TrackerContext const& context, std::uint32_t pid,
                                                  OwnedProcessKind kind, std::optional<std::string> session_id,
                                                  std::optional<std::string> workspace);

/// Serialises, within this process, registrations against each other and
/// against the scans of the proofs.
std::mutex& local_operation_lock();

/// Whether a pid is still the recorded process.
enum class ProcessIdentityState { Match, Mismatch, Exited, Unavailable };
/// Whether a record's target (a process or a whole group) still runs.
enum class OwnedTargetState { Running, IdentityMismatch, Exited, Unverifiable };

std::string_view state_name(ProcessIdentityState state);
std::string_view state_name(OwnedTargetState state);

/// Judges the recorded process once (judge_process); a zombie counts as
/// exited, and one whose end cannot be proven where it ran as unavailable.
ProcessIdentityState process_identity_state(OsProcessIdentity const& identity);
/// The state of a target: the process alone, or the group it leads. Only a
/// target counted as this process counts pids (numbered_here) runs here:
/// one of another pid namespace or boot is exited or unverifiable, never
/// signalled, and its group never looked for.
OwnedTargetState target_state(OsProcessIdentity const& child, bool group);
/// target_state of the record's child, as a group for a group kind.
OwnedTargetState owned_target_state(PersistedProcessRecord const& record);
/// Why a recorded target (a process, or the group it leads) cannot be a
/// child of any instance, whatever the record says: a pid of 1 or below (a
/// group signal to it reaches init or every process), this process or its
/// process group, or, for a group, a process that runs under the recorded
/// identity without leading its group. Nothing when it may be a child. The
/// identity and the group are read from one look at the process, so a pid
/// given to another process meanwhile is never taken for the recorded one.
std::optional<std::string> record_target_refusal(OsProcessIdentity const& target, bool group);
/// True for IdentityMismatch and Exited.
inline bool is_gone(OwnedTargetState s) {
    return s == OwnedTargetState::IdentityMismatch || s == OwnedTargetState::Exited;
}

/// An exclusive lock on "{recordId}.lock" in the claims directory; released
/// by release() or when destroyed. This process keeps a list of the claims it
/// holds, so a busy claim tells this instance's own holder from another's.
class RecordClaim {
public:
    RecordClaim() = default;
    RecordClaim(RecordClaim&&) noexcept = default;
    RecordClaim& operator=(RecordClaim&& other) noexcept;
    ~RecordClaim() { release(); }

    bool held() const { return fd_.valid(); }
    void release();

private:
    friend class ClaimFile;
    RecordClaim(UniqueFd fd, dev_t device, ino_t inode) : fd_(std::move(fd)), device_(device), inode_(inode) {}

    UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

/// Claims a record: the claim, nothing when another holder has it, or an error.
TrackerResult<std::optional<RecordClaim>> try_claim_record(TrackerPaths const& paths, std::string_view record_id);

/// Claims a record for a shutdown. A claim another instance holds gives
/// ClaimBusy at once; one this process holds (its own settlement of the
/// record) is waited for up to limit, then ClaimBusy saying so.
TrackerResult<RecordClaim> claim_record_waiting_for_own_holder(TrackerPaths const& paths, std::string_view record_id,
                                                               std::chrono::milliseconds limit);

/// Whether the record file was present (and equal) or already absent.
enum class RecordPresence { Present, Absent };

/// Present when the record file holds exactly expected; Absent when it is gone;
/// RecordMismatch when it holds another record.
TrackerResult<RecordPresence> persisted_record_value_matches(TrackerPaths const& paths,
                                                             PersistedProcessRecord const& expected);
/// Removes the record file only while it holds exactly expected, then
/// flushes records_dir.
TrackerResult<RecordPresence> remove_record_exact(TrackerPaths const& paths, PersistedProcessRecord const& expected);
/// remove_record_exact without the flush: the caller flushes records_dir
/// (sync_records_dir, once for several removals) before it counts any of
/// them as removed.
TrackerResult<RecordPresence> unlink_record_exact(TrackerPaths const& paths, PersistedProcessRecord const& expected);
/// Flushes records_dir ("sync ownership directory" on failure).
TrackerResult<void> sync_records_dir(TrackerPaths const& paths);

}  // namespace ravel::pid_tracker
