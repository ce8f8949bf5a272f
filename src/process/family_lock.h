// The family lock of an application instance: a proof of the end of the
// instance that holds in any pid namespace (a container's next run, a
// sandbox's next launch, whose pid namespace is a sibling of the last one's).
// Each instance makes a family file of its own in the ledger's families
// folder ("{instance id}.family"), opens it read-only and takes an exclusive
// flock on that open file before it records its first child; it holds the
// file open for its whole life. Every child the ledger records is handed that
// same open file at kFamilyLockChildFd (hand_family_lock), and what the child
// starts inherits it unless it closes it. A flock belongs to the open file,
// which the kernel keeps while any process holds it: a later start that can
// take a lock on a fresh open of the family file knows that the instance and
// every process that still held the file have ended, wherever they ran. The
// record of a child says whether it held the lock when it was recorded
// (PersistedProcessRecord::family_lock).
//
// A free lock proves gone only the processes that held the file: a child may
// close the descriptor (closefrom, a dup2 over it) and what it starts may
// never have had it (started with its descriptors closed), so a free lock
// proves the end of the instance, never the end of a record's processes.
// Those are proven gone by the cgroup the child was started in
// (process/child_cgroups.h), which the family file names ("cgroup {root}
// {id} {path}", its one line; empty where the instance makes none): empty
// while the lock is not held (RecordVerdicts::target). A record without a
// cgroup, or whose cgroup cannot be judged here, stays unproven, and its
// line says why and what the user may do.
//
// The lock is made at the start: the crash recovery makes it before the run
// file (app/crash_recovery), so the run file names it, and
// initialize_and_recover makes it after the ledger's settlement where it is
// not made yet. The families folder is made private through the folder held;
// the file is made exclusively under a temporary name and locked before it is
// named. It is handed as any inherited descriptor (a posix_spawn dup2; every
// other descriptor stays close-on-exec). register_in records the lock
// ("familyLock": {"inode": ...}, an additive key: a record without it, an
// earlier build's, reads and is judged as before) only where /proc shows the
// child holding, at kFamilyLockChildFd, the very open file that holds the lock
// (its fdinfo lists the locks of that open file alone), and beside it the
// cgroup the child was started in ("cgroup": {"name", "id"}).
//
// A judgement (judge_family_lock) opens the family file afresh through the
// folder held. It answers nothing for a process of another boot (the lock is
// this kernel's) or for a file that is no longer of the inode recorded (a copy
// of the data folder holds a file of that name no one locked).
//
// Only where the folder's locks are the kernel's own (a local file system,
// told by statfs: ext2/3/4, xfs, btrfs, tmpfs, f2fs, overlay, zfs, bcachefs,
// jfs, reiserfs, nilfs2 and ramfs) does this hold: on NFS, SMB, FUSE, 9p and
// the cluster file systems a lock is the server's or a process's, and a child
// handed the file holds nothing. There no lock is made, handed, recorded or
// judged, no child is started in a cgroup, and the start logs "[pid_tracker]
// Children are handed no family lock: {folder} is on a file system (type
// ...) whose locks are not the kernel's own (as on NFS, SMB or FUSE); where a
// later start cannot see this instance's pid namespace, what it records stays
// unproven".
//
// The family lock and the cgroups prove gone only what the pids leave
// unproven (RecordVerdicts): they are asked only where a pid proof leaves an
// owner (Unavailable) or a target (Unverifiable, the process not seen
// running) unproven; a process its pid shows running stays running, and a
// record without them is judged by its pids alone. A record the cgroup
// settles in the recovery is removed without a signal and logged
// "[pid_tracker] Removed ownership record {id} of {Kind} PID {pid} without
// signalling: the cgroup it was started in proves it gone where its pid
// cannot ({why})"; an owner the lock proves gone, "[pid_tracker] Owner
// process {pid} of ownership record {id} is proven gone by its instance's
// family lock where its pid cannot be judged ({why})". The absence proofs
// take them the same way. Where no proof holds, the line says why and what
// the user may do (unsettled_line and target_unsettled_line, the one text of
// such a record, the ledger's and the journal's alike): "could not verify
// owner process {pid} for record {id}; retained without signalling: {why},
// and {the lock's why}; end that instance's sandbox or container (or what it
// left running), or remove {record file} once you know its processes have
// ended" where the lock is held, "...; remove {record file} once you know its
// process has ended" where there is no lock to judge; for a target of a gone
// owner, "could not verify process {pid} of record {id}; retained without
// signalling: ...", ending "..., and the cgroup it was started in, {path},
// still holds a process; end what runs in that cgroup (its cgroup.procs lists
// it), or remove {record file} once you know its processes have ended" where
// its cgroup holds a process, and "..., and it names no cgroup it was started
// in; remove {record file} once you know its process has ended" for a record
// without one; an absence proof's reason gets the same tail after ": ".
//
// Records outside the ledger name the lock for their owner, this instance
// (InstanceFamily: the journal of git writes, git/write_intent, and the lock
// files of git's names the application takes, git/owned_lock), judged the
// same way for an owner of this boot; and a run file names it for its owner
// ("family {inode}" in its header), with the cgroup its gits run in
// ("cgroup {id}"). A run file whose owner its pid leaves unproven is a gone
// instance's where the lock can be taken, and each of its runs whose leader
// its pid leaves unproven (and does not show running) is gone with it where
// the gits' cgroup is empty too (RunFileJudge): such a file is settled at
// once, and the journal's records of that instance are recovered.
//
// After the recovery the family files (and interrupted temporaries) of other
// instances whose lock can be taken and that no record names are swept, each
// only while it is the file that was locked, and none while a record cannot
// be read: the ledger's records, the run files that name a family, and the
// records the set-up hands in from elsewhere (FamiliesNamedElsewhere: the
// journal of git writes, whose records of the held locks name their owners'
// too; an error there keeps every file, "the family files are kept: ...").
//
// What the proofs do not cover: a process that both moves to another cgroup
// (systemd-run --scope, cgexec) and closes kFamilyLockChildFd is taken for
// gone with the rest of its record where its pid cannot be seen. The git run
// file's lifetime lock is not used for this: its settlement takes a busy lock
// for a live instance, so children holding it would keep a gone instance's
// runs, and the recovery of what they wrote, waiting for as long as a
// terminal or a dev server of it lived.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/child_cgroups.h"
#include "process/ledger_recovery.h"
#include "process/ownership_ledger.h"
#include "process/subprocess.h"

namespace ravel::pid_tracker {

/// The descriptor number at which a recorded child holds its instance's
/// family file: high enough that no shell or script of the user's takes it
/// for its own, low enough for every usual descriptor limit.
inline constexpr int kFamilyLockChildFd = 127;

/// "{instance id}.family": the name of an instance's family file.
std::string family_file_name(std::string_view instance_id);

/// Why a lock on files of the folder or file open at fd would prove
/// nothing of the processes that hold it, as it reads after the folder's
/// path ("is on a file system (type …) whose locks are not the kernel's
/// own …"); none where its file system is a local one whose locks are.
std::optional<std::string> locks_not_the_kernels(int fd);

/// What activate_family_lock did.
struct FamilyActivation {
    bool active = false;
    std::string why_not;          ///< where inactive: why no lock is handed
    std::string cgroups_why_not;  ///< where active without cgroups: why no child is placed in one
};

/// Makes this instance's family file in context's families folder (whole,
/// locked before it is named), naming the folder of cgroups it makes
/// (activate_child_cgroups), and hands it to the children recorded from now
/// on. Where the folder's locks are not the kernel's own, nothing is made
/// and none is handed. A family made before for the same data folder and
/// instance is kept; one made for another stays open (its records still
/// name it).
TrackerResult<FamilyActivation> activate_family_lock(TrackerContext const& context);

/// Adds to what a child to be recorded in the ledger is handed: this
/// instance's family file at kFamilyLockChildFd (read-only: it writes
/// nothing through it), and a cgroup of its own it starts in
/// (start_in_own_cgroup). Nothing while no family is active, or where the
/// descriptor limit does not reach that number.
void hand_family_lock(SpawnOptions& options);
/// The family file alone, as hand_family_lock hands it: for a child whose
/// cgroup the caller chooses (a git run, RunRecords::hand_to).
void hand_family_file(SpawnOptions& options);

/// This instance's family where it is active for the data folder
/// app_data_dir and handed to the children it starts (the descriptor limit
/// reaches kFamilyLockChildFd): what a record this instance makes now names
/// for its owner; none otherwise.
std::optional<InstanceFamily> family_of_this_instance(std::filesystem::path const& app_data_dir);

/// What a record of pid, registered under context, keeps of the family
/// lock: the lock where pid holds, at kFamilyLockChildFd, the very open
/// family file of this instance that holds its lock (as /proc shows it);
/// none otherwise.
std::optional<FamilyLockRef> family_lock_held_by(TrackerContext const& context, pid_t pid);

/// What the family lock of a record's instance proves.
struct FamilyVerdict {
    enum class Kind {
        Gone,    ///< the lock was taken: the instance and every holder have ended
        MayRun,  ///< the lock is held: a process of the family may still run
        None,    ///< no proof either way; why says what is missing
    };
    Kind kind = Kind::None;
    std::string why;  ///< for MayRun and None, in a record's retained line
};

/// Judges the family lock a record names: its instance's family file, still
/// the file of the inode the record keeps, locked without waiting (shared,
/// so judgements never stand in each other's way) and released at once.
/// Only a record of this boot, with the lock, on a file system whose locks
/// are the kernel's own, gets an answer other than None.
FamilyVerdict judge_family_lock(TrackerPaths const& paths, PersistedProcessRecord const& record);
/// The same for a record outside the ledger: the family a record of owner
/// (a process of that instance) names. The same answers, and only for an
/// owner of this boot.
FamilyVerdict judge_family_lock(TrackerPaths const& paths, InstanceFamily const& family,
                                OsProcessIdentity const& owner);

/// The folder of cgroups the family file of a record's instance names, that
/// file still the file of the inode the lock keeps; why not otherwise (a
/// family made where no cgroup is, an earlier build's, a file gone or
/// replaced).
std::expected<CgroupFolder, std::string> family_cgroups(TrackerPaths const& paths, std::string_view instance_id,
                                                        FamilyLockRef const& lock);

/// Why the pid proof (judge_process) leaves process unproven; none where it
/// shows the process running, or ended.
std::optional<std::string> pid_leaves_unproven(OsProcessIdentity const& process);

/// The line of a record that stays because no proof holds for one of its
/// processes: the pid proof's reason, the family lock's (lock), and what the
/// user may do: where the lock is held, "end that instance's sandbox or
/// container (or what it left running), or remove {record_file} once you
/// know its processes have ended"; otherwise "remove {record_file} once you
/// know its process has ended".
std::string unsettled_line(std::string_view pid_why, FamilyVerdict const& lock, std::string_view record_file);
/// The same for a record's target, which the cgroup it was started in may
/// prove gone: where the lock is held, as unsettled_line says it; where the
/// cgroup holds a process, its reason and "end what runs in that cgroup, or
/// remove {record_file} once you know its processes have ended"; otherwise
/// the cgroup's reason and "remove {record_file} once you know its process
/// has ended".
std::string target_unsettled_line(std::string_view pid_why, FamilyVerdict const& lock, CgroupVerdict const& cgroup,
                                  std::string_view record_file);

/// Removes the family files (and the temporaries of interrupted ones) of
/// instances other than own_instance_id whose lock can be taken and that no
/// record names (the ledger's, a run file's, or one named_elsewhere lists),
/// through the families folder and only while each is still the file that
/// was locked. While a record cannot be read nothing is removed; what fails
/// is added to errors.
void sweep_family_files(TrackerPaths const& paths, std::string_view own_instance_id, std::vector<std::string>& errors,
                        FamiliesNamedElsewhere const& named_elsewhere = {});

/// One record judged: its target and its owner by their pids, and where a
/// pid proof leaves either unproven (not where it shows the process running),
/// the owner by the family lock of the instance that recorded it and the
/// target by the cgroup it was started in, each judged once.
class RecordVerdicts {
public:
    RecordVerdicts(TrackerPaths const& paths, PersistedProcessRecord const& record)
        : paths_(paths), record_(record) {}

    /// owned_target_state; Exited where that is Unverifiable, the recorded
    /// process is not seen running, the cgroup it was started in proves every
    /// process in it gone and the family lock is not held (a process that
    /// left the cgroup may hold it).
    OwnedTargetState target();
    /// process_identity_state of the owner; Exited where that is Unavailable
    /// and the family lock proves it gone.
    ProcessIdentityState owner();
    /// Whether owner() is Mismatch or Exited.
    bool owner_gone();
    /// Whether the cgroup answered target(), the family lock owner().
    bool target_by_cgroup() const { return target_by_cgroup_; }
    bool owner_by_family() const { return owner_by_family_; }
    /// Why the pid proof left the target (the owner) unproven, where another
    /// proof was asked; empty otherwise.
    std::string const& target_pid_why() const { return target_pid_why_; }
    std::string const& owner_pid_why() const { return owner_pid_why_; }

    /// Where target() (owner()) is Unverifiable (Unavailable) because no
    /// proof holds: the pid proof's reason, the other proof's, and what the
    /// user may do about the record (target_unsettled_line, unsettled_line);
    /// none where the process is seen, so a pid proof alone decides.
    std::optional<std::string> target_unsettled();
    std::optional<std::string> owner_unsettled();

private:
    FamilyVerdict const& family();
    CgroupVerdict const& cgroup();
    std::string record_file() const;

    TrackerPaths const& paths_;
    PersistedProcessRecord const& record_;
    std::optional<FamilyVerdict> family_;
    std::optional<CgroupVerdict> cgroup_;
    std::optional<OwnedTargetState> target_;
    std::optional<ProcessIdentityState> owner_;
    bool target_by_cgroup_ = false;
    bool owner_by_family_ = false;
    std::string target_pid_why_;  ///< where the family lock was asked for the target
    std::string owner_pid_why_;
};

}  // namespace ravel::pid_tracker
