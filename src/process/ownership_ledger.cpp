#include "process/ownership_ledger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/own_sweeps.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time_format.h"
#include "process/child_cgroups.h"
#include "process/family_lock.h"
#include "process/ledger_files.h"
#include "process/process_probe.h"
#include "process/record_scan_cache.h"

namespace ravel::pid_tracker {

namespace fs = std::filesystem;

std::mutex& local_operation_lock() {
    static std::mutex lock;
    return lock;
}

std::string_view state_name(ProcessIdentityState state) {
    switch (state) {
    case ProcessIdentityState::Match: return "Match";
    case ProcessIdentityState::Mismatch: return "Mismatch";
    case ProcessIdentityState::Exited: return "Exited";
    case ProcessIdentityState::Unavailable: return "Unavailable";
    }
    return "?";
}

std::string_view state_name(OwnedTargetState state) {
    switch (state) {
    case OwnedTargetState::Running: return "Running";
    case OwnedTargetState::IdentityMismatch: return "IdentityMismatch";
    case OwnedTargetState::Exited: return "Exited";
    case OwnedTargetState::Unverifiable: return "Unverifiable";
    }
    return "?";
}

// ---- registration ------------------------------------------------------------

TrackerResult<ProcessRegistration> register_process(std::uint32_t pid, OwnedProcessKind kind) {
    auto context = TRY(TrackerContext::global());
    return ProcessRegistration(TRY(register_in(context, pid, kind, std::nullopt, std::nullopt)));
}

TrackerResult<ProcessRegistration> register_workspace(std::uint32_t pid, OwnedProcessKind kind,
                                                      fs::path const& workspace) {
    auto canonical = TRY(canonical_workspace_path(workspace));
    auto context = TRY(TrackerContext::global());
    return ProcessRegistration(TRY(register_in(context, pid, kind, std::nullopt, std::move(canonical))));
}

TrackerResult<ProcessRegistration> register_session_workspace(std::uint32_t pid, OwnedProcessKind kind,
                                                              std::string_view session_id,
                                                              fs::path const& workspace) {
    TRY_VOID(validate_session_id(session_id));
    auto canonical = TRY(canonical_workspace_path(workspace));
    auto context = TRY(TrackerContext::global());
    return ProcessRegistration(
        TRY(register_in(context, pid, kind, std::string(session_id), std::move(canonical))));
}

namespace {

// An owning instance that is alive, or cannot be shown dead (by its pid or
// its family lock), still holds its records.
bool owner_may_be_alive(TrackerPaths const& paths, PersistedProcessRecord const& record) {
    auto s = RecordVerdicts(paths, record).owner();
    return s == ProcessIdentityState::Match || s == ProcessIdentityState::Unavailable;
}

}  // namespace

TrackerResult<PersistedProcessRecord> register_in(TrackerContext const& context, std::uint32_t pid,
                                                  OwnedProcessKind kind, std::optional<std::string> session_id,
                                                  std::optional<std::string> workspace) {
    if (!is_valid_pid(pid)) return std::unexpected(TrackerError::invalid_pid(pid));
    auto birth = process_birth_identity_with_retry(pid);
    if (!birth) return std::unexpected(TrackerError::birth_identity_unavailable(pid));
    if (is_group_kind(kind) && ::getpgid(static_cast<pid_t>(pid)) != static_cast<pid_t>(pid))
        return std::unexpected(TrackerError::not_group_leader(pid));
    OsProcessIdentity const child{pid, *birth};

    std::lock_guard lock(local_operation_lock());
    TRY_VOID(ensure_layout(context.paths));
    // Unchanged record files are answered from memory; unreadable ones are
    // passed over.
    std::optional<PersistedProcessRecord> already;
    std::optional<TrackerError> blocked;
    TRY_VOID(record_scan_cache().scan(context.paths, [&](fs::path const&, TrackerResult<RecordReadOutcome> const& read) {
        if (!read) return true;
        PersistedProcessRecord const& existing = outcome_record(*read);
        if (existing.child != child) return true;
        if (std::holds_alternative<KnownRecord>(*read) && existing.owner == context.owner && existing.kind == kind &&
            existing.session_id == session_id && existing.workspace_path == workspace) {
            already = existing;
            return false;
        }
        if (owner_may_be_alive(context.paths, existing)) {
            blocked = TrackerError::record_mismatch(existing.record_id);
            return false;
        }
        return true;
    }));
    if (already) return std::move(*already);
    if (blocked) return std::unexpected(std::move(*blocked));

    PersistedProcessRecord record;
    record.schema_version = kRecordSchemaVersion;
    record.record_id = uuid_v4();
    record.owner = context.owner;
    record.child = child;
    record.kind = kind;
    record.session_id = std::move(session_id);
    record.workspace_path = std::move(workspace);
    record.registered_at = rfc3339_utc();
    // Whether the child holds this instance's family lock, as /proc shows
    // it now (a later start may take the lock for its owner's end), and the
    // cgroup it was started in before its program ran, which the family file
    // names (and which may show the end of all it started).
    record.family_lock = family_lock_held_by(context, static_cast<pid_t>(pid));
    if (auto cgroup = own_cgroup_of(static_cast<pid_t>(pid), child.birth_identity); cgroup && record.family_lock)
        record.cgroup = std::move(*cgroup);

    TRY_VOID(ensure_layout(context.paths));
    auto path = TRY(TrackerPaths::record_path(context.paths.records_dir, record.record_id));
    TRY_VOID(write_record_file(context.paths, path, record));
    spdlog::info("[pid_tracker] Registered {} PID {} as {}", kind_name(kind), pid, record.record_id);
    return record;
}

// ---- process and target state --------------------------------------------------

ProcessIdentityState process_identity_state(OsProcessIdentity const& identity) {
    if (!is_valid_pid(identity.pid)) return ProcessIdentityState::Unavailable;
    auto const mark = proc::birth_mark(static_cast<pid_t>(identity.pid), identity.birth_identity);
    if (!mark) return ProcessIdentityState::Unavailable;
    switch (judge_process(*mark).kind) {
    case ProcessVerdict::Kind::Running: return ProcessIdentityState::Match;
    case ProcessVerdict::Kind::Replaced: return ProcessIdentityState::Mismatch;
    case ProcessVerdict::Kind::Gone: return ProcessIdentityState::Exited;
    case ProcessVerdict::Kind::Unproven: break;
    }
    return ProcessIdentityState::Unavailable;
}

namespace {

enum class GroupPresence { Present, Absent, Undecided };

bool any_live_member(std::vector<proc::ProcStat> const& members) {
    for (auto const& m : members)
        if (!m.zombie()) return true;
    return false;
}

// Whether process group pgid still has a live member. Zombies do not count.
GroupPresence probe_group(std::uint32_t pgid) {
    if (!is_valid_pid(pgid)) return GroupPresence::Undecided;
    auto const group = static_cast<pid_t>(pgid);
    if (::kill(-group, 0) == 0) {
        // Something in the group can be signalled; it may be only zombies.
        return any_live_member(proc::group_members(group)) ? GroupPresence::Present : GroupPresence::Absent;
    }
    if (errno == ESRCH) return GroupPresence::Absent;
    if (errno != EPERM) return GroupPresence::Undecided;
    // The group exists but may not be signalled: look for its members.
    auto members = proc::group_members(group);
    if (any_live_member(members)) return GroupPresence::Present;
    if (!members.empty()) return GroupPresence::Absent;
    // Nothing visible (e.g. /proc hides other users' processes): ask again.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return GroupPresence::Absent;
    return GroupPresence::Undecided;
}

}  // namespace

OwnedTargetState target_state(OsProcessIdentity const& child, bool group) {
    if (!proc::numbered_here(child.birth_identity)) {
        // Counted in another pid namespace or boot: its pid names another
        // process here, or none, and so does its group's. Its group is gone
        // only with every process counted as it was.
        auto const mark = proc::birth_mark(static_cast<pid_t>(child.pid), child.birth_identity);
        if (!is_valid_pid(child.pid) || !mark) return OwnedTargetState::Unverifiable;
        auto const verdict = judge_process(*mark);
        if (verdict.kind == ProcessVerdict::Kind::Replaced) return OwnedTargetState::IdentityMismatch;
        if (verdict.kind == ProcessVerdict::Kind::Gone && (!group || verdict.namespace_gone))
            return OwnedTargetState::Exited;
        return OwnedTargetState::Unverifiable;
    }
    auto identity = process_identity_state(child);
    if (!group) {
        switch (identity) {
        case ProcessIdentityState::Match: return OwnedTargetState::Running;
        case ProcessIdentityState::Mismatch: return OwnedTargetState::IdentityMismatch;
        case ProcessIdentityState::Exited: return OwnedTargetState::Exited;
        case ProcessIdentityState::Unavailable: return OwnedTargetState::Unverifiable;
        }
    }
    switch (identity) {
    case ProcessIdentityState::Match:
        return ::getpgid(static_cast<pid_t>(child.pid)) == static_cast<pid_t>(child.pid)
                   ? OwnedTargetState::Running
                   : OwnedTargetState::Unverifiable;
    case ProcessIdentityState::Mismatch: return OwnedTargetState::IdentityMismatch;
    case ProcessIdentityState::Exited:
        switch (probe_group(child.pid)) {
        case GroupPresence::Present: return OwnedTargetState::Running;
        case GroupPresence::Absent: return OwnedTargetState::Exited;
        case GroupPresence::Undecided: return OwnedTargetState::Unverifiable;
        }
        break;
    case ProcessIdentityState::Unavailable:
        return probe_group(child.pid) == GroupPresence::Absent ? OwnedTargetState::Exited
                                                               : OwnedTargetState::Unverifiable;
    }
    return OwnedTargetState::Unverifiable;
}

OwnedTargetState owned_target_state(PersistedProcessRecord const& record) {
    return target_state(record.child, is_group_kind(record.kind));
}

std::optional<std::string> record_target_refusal(OsProcessIdentity const& target, bool group) {
    if (static_cast<std::int32_t>(target.pid) <= 1) return fmt::format("pid {} names no child process", target.pid);
    auto const pid = static_cast<pid_t>(target.pid);
    pid_t const own = ::getpid();
    pid_t const own_group = ::getpgrp();
    if (!group && pid != own && pid != own_group) return std::nullopt;
    auto const st = proc::read_stat(pid);
    auto const recorded = proc::parse_birth_identity(target.birth_identity);
    bool const as_recorded =
        st && proc::numbered_here(target.birth_identity) && recorded->start_ticks == st->start_ticks;
    // A record of a process gone long ago may name a pid given to this
    // process since: under another identity it is merely gone.
    if (pid == own && as_recorded) return fmt::format("pid {} is this process", target.pid);
    // While members of this process's group remain, its id is given to no
    // other process: a record naming it names this process's group.
    if (pid == own_group && (as_recorded || !st))
        return fmt::format("pid {} is the process group of this process", target.pid);
    if (group && as_recorded && st->pgrp != pid)
        return fmt::format("process {} runs under its recorded identity but does not lead its process group",
                           target.pid);
    return std::nullopt;
}

// ---- claims ------------------------------------------------------------------

namespace {

// The claims this process holds, by the lock file's device and inode. flock
// refuses a second descriptor of this process as it refuses another process,
// so a busy claim is this instance's own exactly when its file is listed
// here. A claim's flock and its entry change together under the mutex (a
// leaf, held for one non-blocking lock attempt or one release).
struct HeldClaims {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::pair<dev_t, ino_t>> files;
};

// Never destroyed, so a claim released during exit still finds it.
HeldClaims& held_claims() {
    static HeldClaims* claims = new HeldClaims;
    return *claims;
}

}  // namespace

// An opened claim file, not yet locked.
class ClaimFile {
public:
    static TrackerResult<ClaimFile> open(TrackerPaths const& paths, std::string_view record_id) {
        TRY_VOID(ensure_layout(paths));
        if (!is_uuid_text(record_id))
            return std::unexpected(TrackerError::invalid_record(
                paths.claims_dir, fmt::format("unsafe record id {}", debug_quote(record_id))));
        std::string const name = std::string(record_id) + ".lock";
        fs::path claim_path = paths.claims_dir / name;
        // Made through the claims folder, reached below the data folder
        // without following a link.
        auto const folder = TRY(ledger_folder(paths, paths.claims_dir, "open process ownership claim"));
        auto opened = folder.open_file(name, O_RDWR | O_CREAT, 0600);
        if (!opened) return std::unexpected(file_step_error("open process ownership claim", claim_path, opened.error()));
        ClaimFile file;
        file.fd_ = std::move(*opened);
        file.path_ = std::move(claim_path);
        struct stat st {};
        if (::fstat(file.fd_.get(), &st) != 0)
            return std::unexpected(TrackerError::io("inspect process ownership claim", file.path_, errno));
        if (!S_ISREG(st.st_mode))
            return std::unexpected(
                TrackerError::invalid_record(file.path_, "process ownership claim is not a regular file"));
        file.key_ = {st.st_dev, st.st_ino};
        return file;
    }

    // One non-blocking attempt; the caller holds the list's mutex. Nothing
    // when another descriptor holds the lock.
    TrackerResult<std::optional<RecordClaim>> lock(HeldClaims& held) {
        for (;;) {
            if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) break;
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return std::optional<RecordClaim>{};
            return std::unexpected(TrackerError::io("lock process ownership claim", path_, errno));
        }
        held.files.insert(key_);
        return std::optional<RecordClaim>(RecordClaim(std::move(fd_), key_.first, key_.second));
    }

    // Whether this process holds the lock through another descriptor.
    bool held_here(HeldClaims const& held) const { return held.files.contains(key_); }

private:
    ClaimFile() = default;
    UniqueFd fd_;
    fs::path path_;
    std::pair<dev_t, ino_t> key_{};
};

RecordClaim& RecordClaim::operator=(RecordClaim&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

void RecordClaim::release() {
    if (!fd_) return;
    auto& held = held_claims();
    {
        std::lock_guard lock(held.mutex);
        ::flock(fd_.get(), LOCK_UN);
        fd_.reset();
        held.files.erase({device_, inode_});
    }
    held.released.notify_all();
}

TrackerResult<std::optional<RecordClaim>> try_claim_record(TrackerPaths const& paths, std::string_view record_id) {
    auto file = TRY(ClaimFile::open(paths, record_id));
    auto& held = held_claims();
    std::lock_guard lock(held.mutex);
    return file.lock(held);
}

TrackerResult<RecordClaim> claim_record_waiting_for_own_holder(TrackerPaths const& paths, std::string_view record_id,
                                                               std::chrono::milliseconds limit) {
    auto file = TRY(ClaimFile::open(paths, record_id));
    auto const deadline = std::chrono::steady_clock::now() + limit;
    auto& held = held_claims();
    std::unique_lock lock(held.mutex);
    for (;;) {
        if (auto claim = TRY(file.lock(held))) return std::move(*claim);
        if (!file.held_here(held)) return std::unexpected(TrackerError::claim_busy(std::string(record_id)));
        if (!held.released.wait_until(lock, deadline, [&] { return !file.held_here(held); }))
            return std::unexpected(TrackerError::claim_held_here(std::string(record_id)));
    }
}

// ---- exact access ------------------------------------------------------------

namespace {

TrackerResult<std::optional<fs::path>> matching_record_file(TrackerPaths const& paths,
                                                            PersistedProcessRecord const& expected) {
    auto path = TRY(TrackerPaths::record_path(paths.records_dir, expected.record_id));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::optional<fs::path>{};
    auto current = TRY(read_record(path));
    if (current != expected) return std::unexpected(TrackerError::record_mismatch(expected.record_id));
    return std::optional<fs::path>(std::move(path));
}

}  // namespace

TrackerResult<RecordPresence> persisted_record_value_matches(TrackerPaths const& paths,
                                                             PersistedProcessRecord const& expected) {
    auto path = TRY(matching_record_file(paths, expected));
    return path ? RecordPresence::Present : RecordPresence::Absent;
}

TrackerResult<RecordPresence> unlink_record_exact(TrackerPaths const& paths, PersistedProcessRecord const& expected) {
    auto path = TRY(matching_record_file(paths, expected));
    if (!path) return RecordPresence::Absent;
    // Its cgroup first, where empty: a record left behind by a kill between
    // the two is proven gone by the cgroup's absence all the same.
    if (expected.cgroup && expected.family_lock)
        if (auto folder = family_cgroups(paths, expected.owner.instance_id, *expected.family_lock))
            remove_cgroup(*folder, *expected.cgroup);
    // Removed through the folder's descriptor, and only while it is a file of
    // the ledger's own.
    auto const folder = TRY(ledger_folder(paths, paths.records_dir, "remove ownership record"));
    auto removed = remove_own_file(folder, path->filename().string());
    if (!removed) return std::unexpected(file_step_error("remove ownership record", *path, removed.error()));
    if (removed->left)
        return std::unexpected(TrackerError::io_text("remove ownership record", *path,
                                                     fmt::format("it {}; it is left as it is", *removed->left)));
    if (!removed->removed) return RecordPresence::Absent;
    return RecordPresence::Present;
}

TrackerResult<void> sync_records_dir(TrackerPaths const& paths) {
    // The folder the records were removed from, not what a link there names.
    auto const folder = TRY(ledger_folder(paths, paths.records_dir, "sync ownership directory"));
    if (auto r = sync_directory(folder); !r)
        return std::unexpected(TrackerError::io("sync ownership directory", paths.records_dir, r.error()));
    return {};
}

TrackerResult<RecordPresence> remove_record_exact(TrackerPaths const& paths, PersistedProcessRecord const& expected) {
    auto presence = TRY(unlink_record_exact(paths, expected));
    if (presence == RecordPresence::Present) TRY_VOID(sync_records_dir(paths));
    return presence;
}

}  // namespace ravel::pid_tracker
