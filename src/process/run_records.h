// The git runs of this application instance, recorded where the next start
// finds them: one file per instance, "{app data}/process-ownership/git-runs/
// {pid}-{birth digest}.runs", naming the instance (pid and birth identity)
// and, in one fixed-size slot per live run, the process group git leads (the
// leader's pid and birth identity), when the run started on the boot-time
// clock and its deadline (192 bytes a slot). A run takes a slot with one
// pwrite before its child is let through the gate and frees it with another
// once its group is gone; nothing is synced, since what the file is for is a
// kill of the application, after which the page cache still holds it. The
// instance holds an exclusive lock on its file for its whole life (taken
// before the file is named), so another start tells a live instance from a
// gone one by the lock (and by the owner's identity).
//
// A run is recorded before git can do anything: the child starts as the
// start gate (ravelthorn-run-gate, beside the application), which waits until
// the slot is written and only then becomes git (process/subprocess.h,
// start_gate). Where the gate is missing, the slot is written right after the
// start. The next start waits for the runs of a gone instance and ends what
// is left (process/run_recovery.h).
//
// The header names the instance, and its family lock where every run it
// records holds it ("family {inode}", an additive line: a file without it is
// judged by its pids alone). A run that leaves fewer than kRunSlotsAhead
// slots free grows the file by kRunSlotsAtStart (RunRecords: ftruncate, then
// posix_fallocate of the new slots; what a kill leaves between the two reads
// as NUL bytes, free slots; a growth that fails is undone and told once until
// the file grows again). Past the slots the file holds and can get, record
// fails (the git runner then lets a read go on unrecorded, telling it once,
// and refuses a run that changes a repository: git/git_runner.cpp).
//
// The run folder is made and reached below the data folder without following
// a link, made private, and the instance's file made, published and removed
// through its descriptor: a run folder (or ledger folder) that is a link is
// refused at create, and nothing is made or made private where it leads. Only
// the application's own files are run files: anything else at a run file's
// or a temporary's name is left (the settlement tells it among its errors).
//
// Where the run folder cannot be written at start (activate_run_records
// fails), the instance's gits run unrecorded and the start logs "[startup]
// Git runs cannot be recorded: ..." (on standard error and in ravelthorn.log).
// That instance's runs are then out of reach of the next start: after a crash
// it can neither wait for nor end them, so a write of the crashed run that it
// recovers may be judged while one of that run's gits (or the hook it
// started) still works.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/ownership_record.h"

namespace ravel {
struct SpawnOptions;
}

namespace ravel::pid_tracker {

/// The folder of the run files: app_data_dir/process-ownership/git-runs.
std::filesystem::path run_records_dir(TrackerPaths const& paths);
/// The name of an instance's run file: "{pid}-{digest of its birth identity}.runs".
std::string run_file_name(OsProcessIdentity const& owner);
/// Whether a git run of an instance may still be alive: its run file names
/// a group that is not gone now (RunFileJudge::run_gone), or cannot be read
/// (one that is not the application's own is taken so, unread). No file, or
/// one whose every group is gone, is no run left. The journal of git writes
/// keeps a gone owner's records while this answers true.
bool runs_left_by(TrackerPaths const& paths, OsProcessIdentity const& owner);
/// The instances whose family lock the run files of paths' run folder name
/// (a file that cannot be read names none: its settlement quarantines it).
std::vector<std::string> instances_named_by_run_files(TrackerPaths const& paths);

/// The longest deadline the git runner gives a run (a git that runs the
/// repository's hooks); it never records a longer one. A slot that names a
/// longer one is not a run's, and no start waits for a run longer than this.
inline constexpr std::chrono::milliseconds kLongestRunDeadline = std::chrono::seconds(120);

/// The boot-time clock (CLOCK_BOOTTIME) in nanoseconds: one time base for
/// every process of a boot, the time a machine slept included.
std::uint64_t boot_clock_ns();

/// The slots a run file is made with: room for the git runs an instance
/// usually has at once, so a full disk meets its start, not its runs.
inline constexpr std::size_t kRunSlotsAtStart = 64;
/// The free slots a run file keeps ahead of its runs: it grows (by
/// kRunSlotsAtStart) as soon as fewer are left.
inline constexpr std::size_t kRunSlotsAhead = 16;

/// One live run as its slot records it.
struct RecordedRunEntry {
    OsProcessIdentity leader;        ///< git, the leader of the run's process group
    std::uint64_t started_ns = 0;    ///< boot_clock_ns() when it started
    std::chrono::milliseconds deadline{};

    /// When the runner would have ended it (started + deadline).
    std::uint64_t deadline_at_ns() const;
    bool operator==(RecordedRunEntry const&) const = default;
};

/// An instance's run file as read back.
struct RunFileContent {
    OsProcessIdentity owner;
    std::string instance_id;
    std::vector<RecordedRunEntry> runs;  ///< the live slots, in file order
    /// The family lock of the instance (process/family_lock.h), where it
    /// handed it to every git it recorded: a "family {inode}" line of the
    /// header. A file without it (an earlier build's, or one made where the
    /// lock proves nothing) is judged by its pids alone.
    std::optional<FamilyLockRef> family;
    /// The cgroup every git it records was started in before git ran
    /// (process/child_cgroups.h, "gits" in the folder the family file
    /// names): a "cgroup {id}" line of the header, only beside a family line.
    std::optional<CgroupRef> cgroup;
};
/// Reads a run file's text; the reason when it is not one.
std::expected<RunFileContent, std::string> parse_run_file(std::string_view text);

/// The judgements of a run file's owner and runs: by their pids and, where
/// those leave a process unproven (a process of a pid namespace out of
/// sight), the owner by the family lock the file names (taken, the instance
/// has ended) and the runs by the cgroup the file names, which holds every
/// git it records and all they started (empty while the lock is not held,
/// all of them have ended; process/family_lock.h).
class RunFileJudge {
public:
    RunFileJudge(TrackerPaths const& paths, RunFileContent const& content) : paths_(paths), content_(content) {}
    /// Whether the instance may still run: its pid shows it running, or
    /// leaves it unproven and its family lock does not prove it gone.
    bool owner_may_run();
    /// Whether the group of run is gone (target_state), or its leader is
    /// unproven and the runs' cgroup proves it gone.
    bool run_gone(RecordedRunEntry const& run);

private:
    bool family_gone();
    bool family_held();
    bool cgroup_gone();
    void judge_family();
    TrackerPaths const& paths_;
    RunFileContent const& content_;
    // Judged once, where a pid left a process unproven.
    std::optional<bool> family_gone_;
    bool family_held_ = false;
    std::optional<bool> cgroup_gone_;
};

class RunRecords;

/// The slot of one live run. Release it once the run's group is proven gone;
/// destroying it releases it too. keep() leaves the slot for the next start.
class RecordedRun {
public:
    RecordedRun() = default;
    RecordedRun(RecordedRun&& other) noexcept;
    RecordedRun& operator=(RecordedRun&& other) noexcept;
    RecordedRun(RecordedRun const&) = delete;
    RecordedRun& operator=(RecordedRun const&) = delete;
    ~RecordedRun() { release(); }

    /// Frees the slot: the run's group is gone.
    void release();
    /// Leaves the run recorded: its group could not be seen gone.
    void keep();

private:
    friend class RunRecords;
    RecordedRun(std::shared_ptr<RunRecords> owner, std::size_t slot) : owner_(std::move(owner)), slot_(slot) {}
    std::shared_ptr<RunRecords> owner_;
    std::size_t slot_ = 0;
};

/// One instance's run file, open and locked while the object lives. When it
/// goes without a run left recorded, its file goes with it. Every slot a run
/// takes lies in blocks the file already holds: it is made with
/// kRunSlotsAtStart free slots written out, and grows ahead of need.
class RunRecords : public std::enable_shared_from_this<RunRecords> {
public:
    /// Creates the instance's file (whole, and locked before it appears) in
    /// paths' run folder. start_gate: the gate program runs start through;
    /// family: the instance's family lock, which the file names for its
    /// owner, each git handed it (RunRecords::family); cgroup: the cgroup
    /// each gated git is started in (named only beside a family and a gate).
    static TrackerResult<std::shared_ptr<RunRecords>> create(TrackerPaths const& paths, AppOwnerIdentity owner,
                                                             std::optional<std::filesystem::path> start_gate,
                                                             std::optional<FamilyLockRef> family = std::nullopt,
                                                             std::optional<CgroupRef> cgroup = std::nullopt);
    ~RunRecords();
    RunRecords(RunRecords const&) = delete;
    RunRecords& operator=(RunRecords const&) = delete;

    /// Writes the slot of a run whose child (the group leader) was just
    /// started, before it is let through its gate. Fails when every slot is
    /// taken and the file cannot grow (its disk is full).
    TrackerResult<RecordedRun> record(RecordedRunEntry const& entry);

    /// Notes that a run goes on without a slot: true for the first one since
    /// the file last grew, so that its caller tells it once, not run after run.
    bool note_unrecorded_run();

    /// The gate runs start through; none where it is missing.
    std::optional<std::filesystem::path> const& start_gate() const { return start_gate_; }
    /// The family lock the file names: every run it records is handed it
    /// (hand_to); none where the file names none.
    std::optional<FamilyLockRef> const& family() const { return family_; }
    /// The cgroup the file names for its runs; none where it names none (any
    /// more: a run that could not be started in it withdraws it).
    std::optional<CgroupRef> cgroup() const;
    std::filesystem::path const& file() const { return file_; }

    /// Adds to what a git to be recorded here is handed: the family file
    /// (hand_family_file) and, for a gated one, the cgroup it starts in.
    /// Where it cannot be placed there, the file stops naming the cgroup
    /// before that git can run (the runs it recorded before are judged
    /// without it too).
    void hand_to(SpawnOptions& options);

private:
    friend class RecordedRun;
    RunRecords() = default;
    void free_slot(std::size_t slot);
    void keep_slot(std::size_t slot);
    /// Adds free slots in blocks of the file's own, unless more than
    /// kRunSlotsAhead are free by now.
    TrackerResult<void> grow();

    struct State;
    std::unique_ptr<State> state_;
    std::filesystem::path file_;
    /// Writes the header anew without the cgroup line.
    void withdraw_cgroup(std::string const& why);

    std::optional<std::filesystem::path> start_gate_;
    std::optional<FamilyLockRef> family_;
    AppOwnerIdentity owner_;
};

/// The gate program beside the running executable ("ravelthorn-run-gate"),
/// when it is there and may be run.
std::optional<std::filesystem::path> start_gate_beside_executable();

/// From now on, this process records its git runs in context's run folder
/// (the application does so at start-up, once the runs of gone instances are
/// settled), naming this instance's family lock where it is active
/// (family_of_this_instance) and, with it and a gate, the cgroup its gits
/// start in (runs_cgroup). Replaces what an earlier call activated.
TrackerResult<void> activate_run_records(TrackerContext const& context,
                                         std::optional<std::filesystem::path> start_gate);
/// Stops recording runs (what is in flight keeps its slot until it ends).
void deactivate_run_records();
/// Records this process's runs in records from now on (null: in none).
void use_run_records(std::shared_ptr<RunRecords> records);
/// Where this process's runs are recorded; null while it records none.
std::shared_ptr<RunRecords> active_run_records();

}  // namespace ravel::pid_tracker
