// The cgroups (v2) an application instance starts the children it records
// in: a proof of the end of what such a child started that holds in any pid
// namespace. A start in a sibling pid namespace (a container's next run, a
// sandbox's next launch) cannot judge those children by their pids, and the
// family lock (process/family_lock.h) proves gone only the processes that
// still hold it: a child may close the descriptor, and what it starts may
// never have had it. A cgroup the child was placed in before its program ran
// holds everything it starts, whatever they close or wherever they are
// re-parented, and the kernel tells its emptiness ("populated 0" in
// cgroup.events) to every process that sees it; an empty cgroup can be
// removed, and no process ever enters a removed one.
//
// Where: the instance's folder "ravelthorn-{instance id}" in the cgroup it
// runs in (the "0::" line of /proc/self/cgroup), reached through a cgroup2
// mount this process sees (/proc/self/mountinfo; never a fixed path). It is
// made only where that cgroup can be written (a delegated subtree: a systemd
// user session's unit with Delegate=yes, a container run as root) and the
// start gate (ravelthorn-run-gate) stands beside the application; elsewhere
// nothing is placed, and what a start out of sight leaves stays unproven.
// The instance holds an exclusive flock on its folder for its whole life.
//
// Each child the ledger records starts through the start gate and, while the
// gate holds it, is moved into a fresh cgroup of its own in the folder ("1",
// "2", ...; start_in_own_cgroup); its record names that cgroup
// (own_cgroup_of, at its registration). The instance's git runs share one
// cgroup, "gits" (runs_cgroup), which its run file names.
//
// The instance's family file names the folder (CgroupFolder): the id of the
// hierarchy's cgroup its path is named from (a cgroup2 mount's root), the
// path below it and the folder's own id. A judge (judge_cgroup) finds a
// cgroup2 mount of its own whose root has that id (the same hierarchy, seen
// from the same place: no other mount, cgroup namespace or machine is
// judged), walks the path and answers:
//   - Gone: the cgroup's cgroup.events says "populated 0", or the cgroup (or
//     its folder) is no longer there, or another one stands at its name (a
//     cgroup of cgroup2 is never renamed, and an id is never given again in
//     a boot): every process that stayed in it has ended;
//   - MayRun: it holds a process still;
//   - None: no such mount is seen, or the cgroup cannot be read; why says so.
// A process that a command moves into another cgroup (systemd-run --scope,
// cgexec) leaves this proof; the ledger therefore takes an empty cgroup for
// the end of its record's processes only where the family lock is not held
// too, so only a process that both left the cgroup and closed the lock's
// descriptor goes unseen.
//
// Each cgroup goes once nothing needs it, and only while it is empty: a
// record's as the record is removed (remove_cgroup), the gits' and the
// folder at the instance's end (retire_child_cgroups), and at a later start
// the folders of gone instances (their flock free) beside its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "process/ownership_record.h"
#include "process/subprocess.h"

namespace ravel::pid_tracker {

/// Where an instance makes its cgroups, as its family file names it.
struct CgroupFolder {
    std::uint64_t root = 0;  ///< the id of the cgroup its path is below (a cgroup2 mount's root)
    std::uint64_t id = 0;    ///< the folder's own id
    std::string path;        ///< below root, "/"-separated, ending in "ravelthorn-{instance id}"

    /// "cgroup {root} {id} {path}".
    std::string text() const;
    /// The folder a line text() made names; none for any other line.
    static std::optional<CgroupFolder> parse(std::string_view line);
    bool operator==(CgroupFolder const&) const = default;
};

/// What activate_child_cgroups did.
struct CgroupActivation {
    bool active = false;
    std::string why_not;  ///< where inactive: why no child is placed
};

/// Makes this instance's folder of cgroups and sweeps the empty folders of
/// gone instances beside it; once per process (a later call answers what the
/// first did).
CgroupActivation activate_child_cgroups(std::string_view instance_id);

/// The folder activate_child_cgroups made; none where it made none.
std::optional<CgroupFolder> this_instance_cgroups();

/// Has a child to be recorded start in a fresh cgroup of its own: held at
/// the start gate until it is in it (SpawnOptions::before_program). Nothing
/// while no folder is active, or where the options hold a step already.
void start_in_own_cgroup(SpawnOptions& options);

/// The cgroup spawn started pid in (start_in_own_cgroup), where pid is still
/// the process of birth_identity that was placed; asked once (its record
/// then names it).
std::optional<CgroupRef> own_cgroup_of(pid_t pid, std::string_view birth_identity);

/// The cgroup of this instance's git runs ("gits"), made at the first call;
/// none where no folder is active or it cannot be made.
std::optional<CgroupRef> runs_cgroup();

/// Has a child the caller gates (options.start_gate) start in runs, a
/// cgroup runs_cgroup() gave. Where it cannot be moved there (that very
/// cgroup is gone), failed is called with why before the step ends, while
/// the child has run nothing. Nothing without a gate.
void start_in_runs_cgroup(SpawnOptions& options, CgroupRef const& runs,
                          std::function<void(std::string const& why)> failed);

/// What a recorded cgroup proves.
struct CgroupVerdict {
    enum class Kind {
        Gone,    ///< every process that stayed in it has ended
        MayRun,  ///< it holds a process still
        None,    ///< no proof either way; why says what is missing
    };
    Kind kind = Kind::None;
    std::string why;  ///< for MayRun and None, in a record's retained line
};

/// Judges cgroup in folder (heading). The caller checks that the record is
/// of this boot: an id is unique within one boot only.
CgroupVerdict judge_cgroup(CgroupFolder const& folder, CgroupRef const& cgroup);

/// Removes cgroup from folder where it is empty and still the one of its id,
/// then the folder where it is empty, is not this instance's and its flock
/// is free. What holds a process, or cannot be reached, stays.
void remove_cgroup(CgroupFolder const& folder, CgroupRef const& cgroup);

/// At this instance's end: the cgroup of its git runs and its folder, each
/// where it is empty; no child is placed afterwards.
void retire_child_cgroups();

}  // namespace ravel::pid_tracker
