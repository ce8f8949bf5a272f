// The family lock of an application instance: a proof of the end of the
// instance that holds in any pid namespace. Each instance makes a family
// file of its own in the ledger's families folder ("{instance id}.family"),
// opens it read-only and takes an exclusive flock on that open file before
// it records its first child; it holds the file open for its whole life.
// Every child the ledger records is handed that same open file at
// kFamilyLockChildFd (hand_family_lock), and what the child starts inherits
// it unless it closes it. A flock belongs to the open file, which the kernel
// keeps while any process holds it: a later start that can take a lock on a
// fresh open of the family file knows that the instance and every process
// that still held the file have ended, wherever they ran. The record of a
// child says whether it held the lock when it was recorded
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
// Only where the folder's locks are the kernel's own (a local file system)
// does this hold: on NFS, SMB, FUSE and the cluster file systems a lock is
// the server's or a process's, and a child handed the file holds nothing.
// There no lock is handed, none is recorded and none is judged, and no child
// is started in a cgroup.
//
// The family lock proves gone only what the pids leave unproven: a process
// its pid shows running stays running, and a record without the lock is
// judged by its pids alone.
//
// Records outside the ledger name the lock for their owner, this instance
// (InstanceFamily: the journal of git writes, the lock files of git's names
// the application takes), and a run file names it for its owner, with the
// cgroup its gits run in.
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
