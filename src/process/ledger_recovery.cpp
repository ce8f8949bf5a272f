/*
 * Settles at start what earlier runs left in the ownership ledger: leftover children of dead
 * owners are ended and their records removed, and in doubt a record is kept. The legacy PID file
 * is put aside first, then the records are taken one by one, and unused family files are swept
 * last. For each record the owner is judged first; only if it is gone is a claim taken and the
 * child judged. Trouble with one record goes into the shared RecoveryReport and the walk
 * continues, whereas failing to make or list the folders ends recovery with an error.
 */
#include "process/ledger_recovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/random.h"
#include "core/text.h"
#include "core/time_format.h"
#include "process/family_lock.h"
#include "process/group_shutdown.h"
#include "process/ledger_files.h"
#include "process/ownership_ledger.h"

namespace ravel::pid_tracker {

namespace fs = std::filesystem;

// Gives the whole report as one line of text; without errors the list reads "errors: []".
std::string RecoveryReport::describe() const {
    std::string list = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i) list += ", ";
        list += debug_quote(errors[i]);
    }
    list += "]";
    return fmt::format(
        "RecoveryReport {{ terminated: {}, removed: {}, live_owner_skipped: {}, identity_mismatch_removed: {}, "
        "quarantined: {}, retained: {}, errors: {} }}",
        terminated, removed, live_owner_skipped, identity_mismatch_removed, quarantined, retained, list);
}

namespace {

// Moves the legacy PID file into quarantine without reading it: its entries
// carry no birth or owner identity, so nothing listed in it is signalled.
TrackerResult<fs::path> quarantine_legacy_pid_file(TrackerPaths const& paths) {
    TRY_VOID(ensure_layout(paths));
    // Moved between the folders held, the quarantine reached below the data
    // folder without following a link.
    auto const data = TRY(ledger_folder(paths, paths.legacy_pid_file.parent_path(), "quarantine legacy PID ledger"));
    auto const quarantine = TRY(ledger_folder(paths, paths.quarantine_dir, "quarantine legacy PID ledger"));
    std::string const name = fmt::format("ravelthorn.pids.legacy-{}-{}", compact_utc_stamp(), uuid_v4());
    // A rename moves the entry itself, so if the name were a link, the link would move and its
    // target stay untouched.
    if (::renameat(data.fd(), paths.legacy_pid_file.filename().c_str(), quarantine.fd(), name.c_str()) != 0)
        return std::unexpected(TrackerError::io("quarantine legacy PID ledger", paths.legacy_pid_file, errno));
    // Both folders are flushed, as one lost a name and the other gained it. A failure here is
    // returned as an error although the file has already moved.
    if (auto r = sync_directory(data); !r)
        return std::unexpected(TrackerError::io("sync app data directory", paths.app_data_dir, r.error()));
    if (auto r = sync_directory(quarantine); !r)
        return std::unexpected(TrackerError::io("sync quarantine directory", paths.quarantine_dir, r.error()));
    return paths.quarantine_dir / name;
}

// Settles the record of an owner that is gone, under the record's claim.
// verdicts judges it (the owner's end already proven).
void settle_orphaned_record(TrackerPaths const& paths, PersistedProcessRecord const& record, RecordVerdicts& verdicts,
                            RecoveryReport& report) {
    // Counts the record as kept. A null error means an expected outcome with nothing to report,
    // such as a claim held elsewhere.
    auto retain = [&report](TrackerError const* error) {
        ++report.retained;
        if (error) report.errors.push_back(error->message());
    };
    // Held in a local until return, so that the check, the signal and the removal all happen under
    // it. An empty claim is not an error: the record is retained for a later start.
    auto claim = try_claim_record(paths, record.record_id);
    if (!claim) return retain(&claim.error());
    if (!*claim) return retain(nullptr);

    // The record was read before the claim was taken, so the file is compared again. If it is gone
    // by now, the record is settled already and no counter changes.
    auto presence = persisted_record_value_matches(paths, record);
    if (!presence) return retain(&presence.error());
    if (*presence == RecordPresence::Absent) return;

    // A record no child can have is not acted on: it is moved out of use.
    if (auto refused = record_target_refusal(record.child, is_group_kind(record.kind))) {
        auto file = TrackerPaths::record_path(paths.records_dir, record.record_id);
        if (!file) return retain(&file.error());
        // The refusal is noted even when the move succeeds, so such a record adds one error line
        // and one to quarantined; if the move fails, it adds two lines and no count.
        report.errors.push_back(TrackerError::invalid_record(*file, *refused + "; nothing was signalled").message());
        if (auto moved = quarantine_file(paths, *file, "invalid-record"); moved)
            ++report.quarantined;
        else
            report.errors.push_back(moved.error().message());
        return;
    }

    // A removal that finds the file already gone counts all the same.
    auto remove = [&](bool terminated, bool mismatch) {
        auto removed = remove_record_exact(paths, record);
        if (!removed) return retain(&removed.error());
        ++report.removed;
        // These counters come on top of removed: remove(true, false) raises both removed and
        // terminated by one.
        if (terminated) ++report.terminated;
        if (mismatch) ++report.identity_mismatch_removed;
        // Its process cannot be seen from here: nothing was signalled, and
        // the line says which proof took it for gone.
        if (verdicts.target_by_cgroup())
            spdlog::info(
                "[pid_tracker] Removed ownership record {} of {} PID {} without signalling: the cgroup it was started "
                "in proves it gone where its pid cannot ({})",
                record.record_id, kind_name(record.kind), record.child.pid, verdicts.target_pid_why());
    };
    // Running alone leads on to a signal. On IdentityMismatch the pid belongs to a different
    // process, which must not be hit, so just the record goes; on Unverifiable the record stays.
    switch (verdicts.target()) {
    case OwnedTargetState::IdentityMismatch: return remove(false, true);
    case OwnedTargetState::Exited: return remove(false, false);
    case OwnedTargetState::Unverifiable:
        ++report.retained;
        // The record counts as retained either way; an error line is added only where the verdicts
        // name a reason.
        if (auto unsettled = verdicts.target_unsettled())
            report.errors.push_back(
                fmt::format("could not verify process {} of record {}; retained without signalling: {}",
                            record.child.pid, record.record_id, *unsettled));
        return;
    case OwnedTargetState::Running: break;
    }
    auto outcome = signal_record(record);
    if (!outcome) return retain(&outcome.error());
    // AlreadyExited goes on as well: the wait below confirms the exit, and the record is then
    // counted as terminated just as after Sent.
    if (outcome->kind() != SignalOutcome::Kind::Sent && outcome->kind() != SignalOutcome::Kind::AlreadyExited)
        return retain(nullptr);
    // The record is removed only once the target is seen to be gone. If it outlives the wait, the
    // record is what lets a later start find it again.
    if (wait_for_target_exit(record) != TargetExit::Exited) return retain(nullptr);
    remove(true, false);
}

void settle_record_file(TrackerPaths const& paths, fs::path const& file, RecoveryReport& report) {
    auto outcome = read_record_outcome(file);
    if (!outcome) {
        report.errors.push_back(outcome.error().message());
        // Left in place, where the build that wrote it can still read it; quarantine would take it
        // out of that build's reach.
        if (outcome.error().kind() == TrackerErrorKind::NewerSchema) {
            ++report.retained;
            return;
        }
        if (auto moved = quarantine_file(paths, file, "invalid-record"); moved)
            ++report.quarantined;
        else
            report.errors.push_back(moved.error().message());
        return;
    }
    // Stops before any verdict is asked for, because the kind decides how a child is signalled and
    // this one is unknown here.
    if (auto const* newer = std::get_if<NewerKindRecord>(&*outcome)) {
        ++report.retained;
        report.errors.push_back(
            fmt::format("retained ownership record {} with process kind `{}` written by a newer Ravelthorn build",
                        newer->record.record_id, newer->kind_text));
        return;
    }
    auto const& record = std::get<KnownRecord>(*outcome).record;
    RecordVerdicts verdicts(paths, record);
    // A matching owner is still running and looks after its own children, so its record is left
    // untouched. An owner that cannot be judged is treated with the same care but reported.
    switch (verdicts.owner()) {
    case ProcessIdentityState::Match: ++report.live_owner_skipped; return;
    case ProcessIdentityState::Unavailable: {
        ++report.retained;
        std::string line = fmt::format("could not verify owner process {} for record {}; retained without signalling",
                                       record.owner.process.pid, record.record_id);
        if (auto unsettled = verdicts.owner_unsettled()) line += ": " + *unsettled;
        report.errors.push_back(std::move(line));
        return;
    }
    // A mismatch means the owner's pid now belongs to another process, so the owner is as surely
    // gone as if it had exited.
    case ProcessIdentityState::Mismatch:
    case ProcessIdentityState::Exited:
        if (verdicts.owner_by_family())
            spdlog::info(
                "[pid_tracker] Owner process {} of ownership record {} is proven gone by its instance's family lock "
                "where its pid cannot be judged ({})",
                record.owner.process.pid, record.record_id, verdicts.owner_pid_why());
        settle_orphaned_record(paths, record, verdicts, report);
        return;
    }
}

}  // namespace

TrackerResult<RecoveryReport> initialize_and_recover(FamiliesNamedElsewhere const& named_elsewhere) {
    auto context = TRY(TrackerContext::global());
    auto report = TRY(recover_in(context, named_elsewhere));
    // The children recorded from now on hold this instance's family lock.
    auto family = activate_family_lock(context);
    // Trouble with the family lock is logged and does not fail the start: the recovery report is
    // returned in each of these cases. The chain logs one warning at most.
    if (!family)
        spdlog::warn("[pid_tracker] Children are handed no family lock: {}", family.error().message());
    else if (!family->active)
        spdlog::warn(
            "[pid_tracker] Children are handed no family lock: {}; where a later start cannot see this instance's pid "
            "namespace, what it records stays unproven",
            family->why_not);
    else if (!family->cgroups_why_not.empty())
        spdlog::warn(
            "[pid_tracker] Children are started in no cgroup of their own: {}; where a later start cannot see this "
            "instance's pid namespace, what they leave stays unproven",
            family->cgroups_why_not);
    return report;
}

TrackerResult<RecoveryReport> recover_in(TrackerContext const& context, FamiliesNamedElsewhere const& named_elsewhere) {
    auto const& paths = context.paths;
    TRY_VOID(ensure_layout(paths));
    RecoveryReport report;

    struct stat st {};
    if (::stat(paths.legacy_pid_file.c_str(), &st) == 0) {
        auto moved = quarantine_legacy_pid_file(paths);
        if (moved) {
            spdlog::warn(
                "[pid_tracker] Quarantined legacy PID ledger at {}; entries were not signalled because they lack "
                "exact owner identity",
                utf8_lossy(moved->native()));
            ++report.quarantined;
        } else {
            // A legacy file that cannot be moved does not hold up the records; it stays where it
            // is or is reported, and recovery goes on.
            report.errors.push_back(moved.error().message());
        }
    }

    auto files = TRY(record_files(paths));
    // Each file ends in the report rather than in an error returned here, so one bad record cannot
    // keep the others from being settled.
    for (auto const& file : files) settle_record_file(paths, file, report);
    // The family files of gone instances that no record names any more.
    sweep_family_files(paths, context.owner.instance_id, report.errors, named_elsewhere);
    return report;
}

}  // namespace ravel::pid_tracker
