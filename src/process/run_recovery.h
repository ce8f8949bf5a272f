// What the start-up does with the git runs of instances that are gone (run
// files, process/run_records.h): it waits for each run's group until the
// run's own deadline, measured from when it started, and goes on as soon as
// every group is gone; a group still running at its deadline is ended as
// the ledger ends a group (TERM, term_grace of 2 s, KILL, kill_wait of 2 s,
// each signal sent through signal_target's identity checks, only to a group
// whose leader still has its recorded birth identity). A run file whose
// every group is proven gone is removed; one with a group that could not be
// is kept for a later start. Files of live instances are left alone.
//
// An instance is gone when its file's lock can be taken and its owner is gone
// by its pid or, where that cannot tell, by the family lock the file names; a
// run whose leader's pid cannot tell is gone by that lock too (RunFileJudge).
// A settled file is removed when the start lets it go:
// settle_and_hold_runs_of_gone_instances holds the files it settled, locked
// and named, until SettledRunFiles::release, so the start recovers what their
// instances wrote first. A file another start holds is waited for until that
// start lets it go, at most the longest run deadline and the two graces, the
// wait told as the start's own is (on_wait: how many of its runs still run,
// and the same bound); one that start removed meanwhile counts as
// settled_elsewhere. A file that is not one of the application's own
// (another user's, a link) names no run of its: it is left and told among the
// report's errors. One with another name too (a hard-link copy of the data
// folder) is settled as it is, this name alone removed.
//
// The settlement may be asked to stop (stop_requested, looked at whenever a
// wait looks at the runs again): its waits end at once, and what it has not
// settled (a run not yet proven gone, counted in left_at_stop; a file another
// start holds) stays for a later start, which settles it from the beginning.
// A signal already sent was sent whole.
//
// A gone instance's file is no more trusted than any file: one that names a
// run the runner could not have made (a deadline past the longest it gives,
// a leader born before the instance or outside its boot, or a target no
// record may name, record_target_refusal) is quarantined
// ("invalid-git-runs") without a signal or a wait, and no wait outlasts the
// runner's longest deadline and the graces, whatever a file's start times
// say.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process/ownership_record.h"
#include "process/run_records.h"

namespace ravel::pid_tracker {

/// What one settlement did.
struct RunRecoveryReport {
    std::size_t already_gone = 0;    ///< runs whose group was gone (or whose pid names another process)
    std::size_t ended_alone = 0;     ///< runs whose group ended by itself during the wait
    std::size_t ended_at_deadline = 0;  ///< runs ended at their deadline and seen gone
    std::size_t unsettled = 0;       ///< runs whose group could not be proven gone
    std::size_t live_instances = 0;  ///< run files of instances that still run
    std::size_t files_removed = 0;
    std::size_t quarantined = 0;     ///< files that are not run files, moved to the ledger's quarantine
    std::size_t settled_elsewhere = 0;  ///< files another start settled while this one waited for it
    std::size_t left_at_stop = 0;    ///< runs still running when the settlement was asked to stop
    bool stopped = false;            ///< the settlement was asked to stop before it had settled everything
    std::vector<std::string> errors;

    /// Whether the settlement met a run, a damaged file or an error (the
    /// file of an instance that left no run, removed, is nothing to tell).
    bool worth_telling() const;
    /// "RunRecoveryReport { already_gone: 0, ... }".
    std::string describe() const;
};

/// How long the ending of a group may take.
struct RunRecoveryOptions {
    /// After TERM, before KILL.
    std::chrono::milliseconds term_grace = std::chrono::seconds(2);
    /// After KILL, before the group counts as not proven gone.
    std::chrono::milliseconds kill_wait = std::chrono::seconds(2);
    /// Told before each wait (for the files other starts settle, then for
    /// the runs this one settles) while a run still runs: how many and for
    /// how long at most.
    std::function<void(std::size_t runs, std::chrono::milliseconds longest)> on_wait;
    /// Asked whenever a wait looks at the runs again; true stops the
    /// settlement there (empty: never).
    std::function<bool()> stop_requested;
    /// The longest deadline a run is given (the runner's): a file naming a
    /// longer one is no run file, and no wait outlasts it (and the graces).
    std::chrono::milliseconds longest_run = kLongestRunDeadline;
};

/// The run files a settlement holds locked once it is over: those whose
/// every run was proven gone are removed when they are let go (release, or
/// the holder's end), the others stay for a later start. Until then another
/// start that meets one of them waits, so what their instances wrote can be
/// recovered by one start before another looks at it.
class SettledRunFiles {
public:
    SettledRunFiles();
    ~SettledRunFiles();
    SettledRunFiles(SettledRunFiles&&) noexcept;
    SettledRunFiles& operator=(SettledRunFiles&&) noexcept;

    /// Removes the settled files and lets every file go; what could not be
    /// removed, one text each.
    std::vector<std::string> release();

    struct Held;  ///< one file and its lock (opaque)

private:
    friend class Settlement;
    std::vector<std::unique_ptr<Held>> files_;
};

/// What a settlement did, and the files it holds until they are released.
struct HeldRunSettlement {
    RunRecoveryReport report;  ///< files_removed counts the files removed on release
    SettledRunFiles files;
};

/// Settles the run files of gone instances in paths' run folder (this
/// process's own file, owner own, is passed over) and holds them. Blocks
/// for the wait.
TrackerResult<HeldRunSettlement> settle_and_hold_runs_of_gone_instances(TrackerPaths const& paths,
                                                                        OsProcessIdentity const& own,
                                                                        RunRecoveryOptions const& options = {});

/// The same, with the files released at once (an error of their removal is
/// in the report).
TrackerResult<RunRecoveryReport> settle_runs_of_gone_instances(TrackerPaths const& paths, OsProcessIdentity const& own,
                                                               RunRecoveryOptions const& options = {});

}  // namespace ravel::pid_tracker
