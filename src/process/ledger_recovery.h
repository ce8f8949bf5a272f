// Start-up recovery of the process-ownership ledger: settles the records of
// application instances that are gone (kills their verified targets, removes
// the records of processes that are gone), quarantines bad files, records
// that name no child (record_target_refusal) and the legacy PID file, and
// leaves whatever it cannot verify in place. Where a pid proves nothing (a
// process of a pid namespace out of sight) the family lock of the instance
// that recorded it may prove the owner gone, and the cgroup the child was
// started in its processes (process/family_lock.h): a record settled so is
// removed without a signal.
//
// A record that does not read as one, or whose target record_target_refusal
// refuses, is quarantined ("invalid-record"; for a refused target the error
// says that nothing was signalled); a record of a newer schema is kept. The
// lines of what it settles through the family lock and the cgroups, and of
// what no proof settles, are in process/family_lock.h.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "process/ownership_record.h"

namespace ravel::pid_tracker {

/// The instances whose family lock records outside the ledger still name
/// (the journal of git writes): their family files are kept by the sweep.
/// An error where a record cannot be read, which may name any of them.
using FamiliesNamedElsewhere = std::function<std::expected<std::set<std::string>, std::string>()>;

/// What a recovery did.
struct RecoveryReport {
    std::size_t terminated = 0;
    std::size_t removed = 0;
    std::size_t live_owner_skipped = 0;
    std::size_t identity_mismatch_removed = 0;
    std::size_t quarantined = 0;
    std::size_t retained = 0;
    std::vector<std::string> errors;
    /// "RecoveryReport { terminated: 0, ..., errors: [] }".
    std::string describe() const;
};

/// Prepares the ledger and settles what earlier runs left behind, then
/// makes this instance's family lock (process/family_lock.h), which the
/// children recorded from then on hold, and its folder of cgroups they start
/// in (process/child_cgroups.h). Called once per run during set-up,
/// before any child process is started. named_elsewhere: the families the
/// records of other modules name (none: only the ledger's and the run
/// files' are kept).
TrackerResult<RecoveryReport> initialize_and_recover(FamiliesNamedElsewhere const& named_elsewhere = {});
/// The settlement with a given context (the family files of gone instances
/// that no record names swept after it); makes no family lock.
TrackerResult<RecoveryReport> recover_in(TrackerContext const& context,
                                         FamiliesNamedElsewhere const& named_elsewhere = {});

}  // namespace ravel::pid_tracker
