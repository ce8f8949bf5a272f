/*
 * Takes, reads, judges and releases lock files that carry a JSON record of their owner. An
 * acquisition journals its intent, writes the record to a temporary and moves that to the lock's
 * name without replacing anything; a lock already there is read and judged, and removed for a
 * second attempt only if its owner is gone. The ids held by this process sit in one registry
 * behind a mutex, which acquire fills, release empties and judge_lock_owner asks. Recovery starts
 * from the journal instead, and removes a lock file only by comparing its bytes with the record
 * written.
 */
#include "git/owned_lock.h"

#include "git/users_hand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/entry_moves.h"
#include "core/fd_lines.h"
#include "core/fs.h"
#include "core/random.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/uuid_text.h"
#include "git/users_hand.h"
#include "json/json.h"
#include "json/members.h"
#include "process/process_probe.h"

namespace ravel::git {

namespace {

// Larger files are refused before they are parsed, so a record written by lock_record_text has to
// stay within this bound to be readable again.
constexpr std::size_t kMaxLockRecordBytes = 4096;

// The ids of the locks this process holds right now.
struct LockRegistry {
    std::mutex mutex;
    std::set<std::string> active;
};

LockRegistry& lock_registry() {
    static LockRegistry r;
    return r;
}

bool register_lock(std::string const& id) {
    std::lock_guard lock(lock_registry().mutex);
    // False if the id was held already, which acquire reports as a Registry failure.
    return lock_registry().active.insert(id).second;
}
void unregister_lock(std::string const& id) {
    std::lock_guard lock(lock_registry().mutex);
    lock_registry().active.erase(id);
}
bool lock_active(std::string const& id) {
    std::lock_guard lock(lock_registry().mutex);
    return lock_registry().active.contains(id);
}

// The hyphenated form only, in either letter case.
bool is_lock_uuid(std::string const& text) { return text.size() == 36 && canonical_uuid(text).has_value(); }

std::expected<void, std::string> write_lock_record(int fd, std::string_view text) {
    // Cleared first, so that a failure which sets no errno is reported as EIO and not as some
    // earlier error.
    errno = 0;
    if (!write_all_bytes(fd, text) || ::fsync(fd) != 0) return std::unexpected(os_error_text(errno ? errno : EIO));
    return {};
}

std::expected<void, std::string> sync_lock_parent(std::filesystem::path const& path) {
    // A name created in or removed from a folder lasts through a crash only once the folder itself
    // is synced; syncing the file does not cover it.
    if (auto synced = fsync_directory(path.parent_path()); !synced)
        return std::unexpected(
            fmt::format("couldn't sync the parent of {}: {}", path.string(), synced.error().message()));
    return {};
}

// Removes a lock file this acquisition has just created while the name still
// holds the file it has open (the record in it cannot be trusted yet).
std::optional<LockRemovalFailure> remove_just_created(DirHandle const& dir, std::string const& name, int fd,
                                                      std::filesystem::path const& path) {
    auto failed = [](LockRemovalFailure::Reason reason, std::string text) {
        LockRemovalFailure f;
        f.reason = reason;
        f.text = std::move(text);
        return std::optional<LockRemovalFailure>(std::move(f));
    };
    struct stat open_st {}, named {};
    if (::fstat(fd, &open_st) != 0)
        return failed(LockRemovalFailure::Reason::Remove, fmt::format("couldn't inspect {}: {}", path.string(), os_error_text(errno)));
    if (::fstatat(dir.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return failed(LockRemovalFailure::Reason::Remove, fmt::format("couldn't locate {}: {}", path.string(), os_error_text(errno)));
    // Device and inode tell whether the name still leads to the file behind fd. If another file
    // stands there now, it is left alone and the failure is Changed.
    if (!S_ISREG(named.st_mode) || named.st_dev != open_st.st_dev || named.st_ino != open_st.st_ino)
        return failed(LockRemovalFailure::Reason::Changed, fmt::format("{} changed identity", path.string()));
    if (::unlinkat(dir.fd(), name.c_str(), 0) != 0)
        return failed(LockRemovalFailure::Reason::Remove, fmt::format("couldn't remove {}: {}", path.string(), os_error_text(errno)));
    if (auto synced = sync_lock_parent(path); !synced) return failed(LockRemovalFailure::Reason::Sync, synced.error());
    return std::nullopt;
}

// Settles the journal records of a lock at path that was left by a gone
// owner and has just been removed.
void settle_lock_records_of(std::filesystem::path const& path, LockOwner const& owner) {
    for (auto const& intent : read_write_intents(kOwnedLockIntent)) {
        // Both path and id have to match, as the same path may have journal records of other
        // holds, each with its own lock id.
        if (json::text_member(intent.details, "lockPath") != path.string() ||
            json::text_member(intent.details, "lockId") != owner.lock_id)
            continue;
        if (!intent_owner_gone(intent)) continue;
        // A failure here is only logged: the lock file is already removed, and the acquisition
        // goes on.
        if (auto settled = settle_intent(intent); !settled)
            spdlog::warn("[git] {}: {}", settled.error().message, settled.error().raw);
    }
}

}  // namespace

std::string const& lock_instance_id() {
    // Fixed at the first call, so the locks of this process carry one instance id, which
    // judge_lock_owner compares to recognise its own.
    static std::string const id = IntentOwner::self().instance_id;
    return id;
}

// The keys written here have to agree with kKeys in read_lock_record, which refuses a record with
// a missing or an additional key; ownerFamily is the one optional key on both sides.
std::string lock_record_text(LockKind const& kind, LockOwner const& owner) {
    Json record = Json::object();
    record["schemaVersion"] = 1;
    record["kind"] = kind.name;
    record["ownerPid"] = owner.pid;
    record["ownerBirthIdentity"] = owner.birth_identity;
    record["ownerInstanceId"] = owner.instance_id;
    record["transactionId"] = owner.lock_id;
    if (owner.family) record["ownerFamily"] = owner_family_json(*owner.family);
    return dump_json(record) + "\n";
}

std::expected<LockOwner, LockReadFailure> read_lock_record(std::filesystem::path const& path, LockKind const& kind) {
    std::string const name = path.string();
    auto fail = [](std::string reason, bool missing = false) {
        return std::unexpected(LockReadFailure{std::move(reason), missing});
    };
    struct stat named {};
    // lstat does not follow a link, so a link at the name fails the regular file check below. A
    // missing file is flagged apart from other errors, since acquire tries again on it.
    if (::lstat(path.c_str(), &named) != 0) {
        int const err = errno;
        return fail(fmt::format("couldn't inspect {}: {}", name, os_error_text(err)), err == ENOENT);
    }
    if (!S_ISREG(named.st_mode) || named.st_size > static_cast<off_t>(kMaxLockRecordBytes))
        return fail(fmt::format("{} is not a bounded regular Ravelthorn lock file", name));
    // The name may have changed since lstat: O_NOFOLLOW refuses a link put there meanwhile, and
    // O_NONBLOCK keeps the open from waiting on a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        int const err = errno;
        return fail(fmt::format("couldn't read {}: {}", name, os_error_text(err)), err == ENOENT);
    }
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(fmt::format("couldn't verify {}: {}", name, os_error_text(errno)));
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxLockRecordBytes))
        return fail(fmt::format("{} changed while it was inspected", name));
    // Makes sure the file opened is the one lstat looked at, not one that took its name in
    // between.
    if (st.st_dev != named.st_dev || st.st_ino != named.st_ino)
        return fail(fmt::format("{} changed while it was opened", name));
    // One byte more than the bound, 4097, so that a file which grew past 4096 after fstat shows as
    // too long instead of being cut to a record that might parse.
    std::string text(kMaxLockRecordBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        auto n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(fmt::format("couldn't read {}: {}", name, os_error_text(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A count that differs from the size fstat gave means the file grew or shrank during the read,
    // so the text may be half of one state and half of another.
    if (got > kMaxLockRecordBytes || got != static_cast<std::size_t>(st.st_size))
        return fail(fmt::format("{} changed while it was inspected", name));
    text.resize(got);
    auto value = parse_json(text, DuplicateKeys::Reject);
    if (!value) return fail(fmt::format("{} is not a Ravelthorn owner record: {}", name, value.error().message));
    auto invalid = [&] { return fail(std::string(kind.invalid_reason)); };
    Json const& v = *value;
    static constexpr std::string_view kKeys[] = {"schemaVersion",   "kind",         "ownerPid", "ownerBirthIdentity",
                                                 "ownerInstanceId", "transactionId"};
    // The owner's family lock is the one key a record may have besides.
    std::optional<pid_tracker::InstanceFamily> family;
    // The count has to be exact: 6 keys, or 7 with a family. Together with the loop below, which
    // finds each of the 6, this leaves no room for an unknown key.
    if (!v.is_object() || !read_owner_family(v, family) ||
        v.size() != std::size(kKeys) + (family ? 1 : 0))
        return invalid();
    // Has to come before the lookups below: v is const, so indexing it cannot add a key that is
    // missing.
    for (auto key : kKeys)
        if (!v.contains(std::string(key))) return invalid();
    if (!v["schemaVersion"].is_number_unsigned() || v["schemaVersion"].get<std::uint64_t>() != 1) return invalid();
    if (!v["kind"].is_string() || v["kind"].get<std::string>() != kind.name) return invalid();
    // The range is checked on the 64-bit value, because the cast to 32 bits below would turn
    // 4294967297 into pid 1.
    if (!v["ownerPid"].is_number_unsigned() || v["ownerPid"].get<std::uint64_t>() > 0xffffffffull) return invalid();
    for (auto key : {"ownerBirthIdentity", "ownerInstanceId", "transactionId"})
        if (!v[key].is_string()) return invalid();
    LockOwner owner{static_cast<std::uint32_t>(v["ownerPid"].get<std::uint64_t>()),
                    v["ownerBirthIdentity"].get<std::string>(), v["ownerInstanceId"].get<std::string>(),
                    v["transactionId"].get<std::string>(), std::move(family)};
    // Values of the right type can still name no owner: pid 0, an empty birth identity, or ids
    // that are not hyphenated UUIDs.
    if (owner.pid == 0 || owner.birth_identity.empty() || !is_lock_uuid(owner.instance_id) ||
        !is_lock_uuid(owner.lock_id))
        return invalid();
    return owner;
}

// Judges the recorded process first, then, if it is live, whether the lock is a leftover of this
// very instance. unsettled may be null and is written only when the answer is Unverifiable.
LockOwnerState judge_lock_owner(LockOwner const& owner, std::filesystem::path const& path, std::string* unsettled) {
    auto const judged = judge_record_owner(owner.pid, owner.birth_identity, owner.family, path);
    switch (judged.liveness) {
    case ProcessLiveness::Gone:
        if (judged.by_family)
            spdlog::info("[git] Owner process {} of {} is proven gone by its instance's family lock where its pid "
                         "cannot be judged ({})",
                         owner.pid, path_text(path), judged.pid_why);
        return LockOwnerState::Gone;
    case ProcessLiveness::Unverifiable:
        if (unsettled) *unsettled = judged.unsettled;
        return LockOwnerState::Unverifiable;
    case ProcessLiveness::Live: break;
    }
    // A lock of this very instance that it no longer holds was left by a
    // release that failed.
    if (static_cast<pid_t>(owner.pid) == ::getpid() && owner.instance_id == lock_instance_id() &&
        !lock_active(owner.lock_id))
        return LockOwnerState::Gone;
    return LockOwnerState::Live;
}

// Removes the lock only while its record equals the expected owner. The steps fail with different
// reasons, so a caller can tell a lock that was never touched (Unreadable, Changed, Remove) from
// one already unlinked (Sync).
std::expected<void, LockRemovalFailure> remove_lock_exactly(std::filesystem::path const& path, LockKind const& kind,
                                                            LockOwner const& expected) {
    auto found = read_lock_record(path, kind);
    if (!found) {
        LockRemovalFailure failure;
        failure.reason = LockRemovalFailure::Reason::Unreadable;
        failure.text = std::move(found.error().reason);
        failure.missing = found.error().missing;
        return std::unexpected(std::move(failure));
    }
    // The lock id is part of the comparison, so a later hold of the same path by the same process
    // does not match. The record found is handed back for the caller to report.
    if (!(*found == expected)) {
        LockRemovalFailure failure;
        failure.reason = LockRemovalFailure::Reason::Changed;
        failure.found = std::move(*found);
        return std::unexpected(std::move(failure));
    }
    if (::unlink(path.c_str()) != 0) {
        LockRemovalFailure failure;
        failure.reason = LockRemovalFailure::Reason::Remove;
        failure.text = fmt::format("couldn't remove {}: {}", path.string(), os_error_text(errno));
        return std::unexpected(std::move(failure));
    }
    // The file is already unlinked here; the failure says that the removal may not last through a
    // crash.
    if (auto synced = sync_lock_parent(path); !synced) {
        LockRemovalFailure failure;
        failure.reason = LockRemovalFailure::Reason::Sync;
        failure.text = std::move(synced.error());
        return std::unexpected(std::move(failure));
    }
    return {};
}

// Tries at most twice: once on the name as it is, and once more after a lock of a gone owner was
// removed or the lock in the way vanished. Whatever fails, the reason in LockFailure tells at
// which step.
std::expected<OwnedLock, LockFailure> OwnedLock::acquire(std::filesystem::path const& path, LockKind const& kind,
                                                        FsCalls const& calls) {
    auto failure = [](LockFailure::Reason reason, std::string text) {
        LockFailure f;
        f.reason = reason;
        f.text = std::move(text);
        return std::unexpected(std::move(f));
    };
    auto create_failure = [&](int err) {
        LockFailure f;
        f.reason = LockFailure::Reason::Create;
        f.text = fmt::format("couldn't acquire {}: {}", path.string(), os_error_text(err));
        f.code = err;
        return std::unexpected(std::move(f));
    };
    pid_t const self = ::getpid();
    // A pid can be used again by another process, so the record needs the birth identity too;
    // read_lock_record would refuse a record with an empty one.
    auto birth = proc::birth_identity_with_retry(self);
    if (!birth)
        return failure(LockFailure::Reason::Identity, fmt::format("birth identity unavailable for process {}", self));
    // The lock id is new for each acquisition, which is what tells two holds of one path by this
    // process apart.
    LockOwner owner{static_cast<std::uint32_t>(self), *birth, lock_instance_id(), uuid_v4(), own_instance_family()};
    std::string const record = lock_record_text(kind, owner);
    std::string const name = path.filename().string();
    // The temporary and the lock are both named relative to this one handle, so they stay in the
    // same folder even if its path is renamed meanwhile.
    auto folder = DirHandle::open(path.parent_path());
    if (!folder) {
        LockFailure f;
        f.reason = LockFailure::Reason::Create;
        f.text = fmt::format("couldn't acquire {}: {}", path.string(), folder.error().text());
        f.code = folder.error().code;
        return std::unexpected(std::move(f));
    }
    std::string const temp = temporary_name_for(name);

    // The journal names the lock before it can exist, so a crash from here on
    // leaves a record the next start acts on; and the temporary that holds
    // the whole record, which vouches for a lock cut short while its record
    // was written into it.
    auto journal = WriteIntent::begin_at(
        kOwnedLockIntent, path.parent_path(),
        Json{{"lockPath", path.string()}, {"lockId", owner.lock_id}, {"record", record}, {"witness", temp}});
    if (!journal) {
        LockFailure f;
        f.reason = LockFailure::Reason::Journal;
        f.text = journal.error().raw;
        f.journal = journal.error();
        return std::unexpected(std::move(f));
    }

    auto opened = folder->open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!opened) return failure(LockFailure::Reason::Record, opened.error().text());
    UniqueFd file = std::move(*opened);
    // Removes the temporary on whichever return is taken while armed. It refers to folder and
    // temp, which are declared before it and so outlive it.
    struct RemoveTemporary {
        DirHandle const& dir;
        std::string const& name;
        bool armed = true;
        ~RemoveTemporary() {
            if (armed) ::unlinkat(dir.fd(), name.c_str(), 0);
        }
    } remove_temporary{*folder, temp};
    // The record is whole and synced before the move, so where the move works the lock's name
    // never shows a partly written record.
    if (auto written = write_lock_record(file.get(), record); !written)
        return failure(LockFailure::Reason::Record, written.error());

    for (int attempt = 0;; ++attempt) {
        auto moved = move_to_free_name(EntryPlace{*folder, temp}, EntryPlace{*folder, name}, FreeNameCheck::Exclusive,
                                       calls);
        int err = moved ? 0 : moved.error().code;
        if (moved) {
            // The move has taken the file from the temporary's name. In the branch below the guard
            // stays armed, so there the temporary is removed when the function returns.
            remove_temporary.armed = false;
        } else if (err == EOPNOTSUPP) {
            // Neither the no-replace rename nor hard links here: the name is
            // created exclusively, as git creates its own locks, and the
            // record written into it. The temporary stays until the record
            // is whole and synced.
            auto created = folder->open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
            err = created ? 0 : created.error().code;
            if (created) {
                if (auto written = write_lock_record(created->get(), record); !written) {
                    LockFailure f;
                    f.reason = LockFailure::Reason::Record;
                    f.text = written.error();
                    // The record may be cut short and not parse, in which case remove_lock_exactly
                    // would refuse it; the file is recognised by its open descriptor instead.
                    f.removal = remove_just_created(*folder, name, created->get(), path);
                    return std::unexpected(std::move(f));
                }
                // From here the descriptor belongs to the file at the lock's name, not to the
                // temporary, and this is the one OwnedLock keeps.
                file = std::move(*created);
            } else if (created.error().kind == FsError::Kind::Link) {
                // A link at the name counts as a name that is taken. On the first attempt
                // read_lock_record then refuses it as no regular file, and the result is Foreign.
                err = EEXIST;
            }
        }
        if (err == 0) {
            // The lock's name has to be durable before the lock is reported as held; if it cannot
            // be synced, the file is taken back and any failure of that goes along in removal.
            if (auto synced = sync_lock_parent(path); !synced) {
                LockFailure f;
                f.reason = LockFailure::Reason::Record;
                f.text = synced.error();
                if (auto removed = remove_lock_exactly(path, kind, owner); !removed) f.removal = removed.error();
                return std::unexpected(std::move(f));
            }
            if (!register_lock(owner.lock_id)) {
                (void)remove_lock_exactly(path, kind, owner);
                return failure(LockFailure::Reason::Registry, owner.lock_id);
            }
            // The journal record moves into the lock and stays open while it is held, so a crash
            // during the hold leaves it for recover_owned_lock.
            return OwnedLock(path, kind, std::move(owner), std::move(file), std::move(*journal));
        }
        // Only a taken name on the first attempt goes on. If another process takes the name after
        // the removal below, the second attempt gives EEXIST with attempt at 1 and ends here.
        if (err != EEXIST || attempt > 0) return create_failure(err);
        auto existing = read_lock_record(path, kind);
        if (!existing) {
            // Gone again in the meantime: the second attempt decides.
            if (existing.error().missing) continue;
            return failure(LockFailure::Reason::Foreign, std::move(existing.error().reason));
        }
        std::string unsettled;
        auto const state = judge_lock_owner(*existing, path, &unsettled);
        // An owner that cannot be judged is treated like a live one: its lock stays, and the
        // caller gets the existing record and why it is unsettled.
        if (state != LockOwnerState::Gone) {
            LockFailure f;
            f.reason = state == LockOwnerState::Live ? LockFailure::Reason::Live : LockFailure::Reason::Unverifiable;
            f.text = std::move(unsettled);
            f.existing = *existing;
            return std::unexpected(std::move(f));
        }
        // Given the record that was judged, so a lock which replaced it since then is not removed
        // but reported as Stale with the reason Changed.
        if (auto removed = remove_lock_exactly(path, kind, *existing); !removed) {
            LockFailure f;
            f.reason = LockFailure::Reason::Stale;
            f.existing = *existing;
            f.removal = removed.error();
            return std::unexpected(std::move(f));
        }
        // Done after the removal, so the gone owner's journal records are settled when its lock
        // file no longer stands.
        settle_lock_records_of(path, *existing);
    }
}

// Leaves the source marked as released, so its destructor does nothing; otherwise both objects
// would remove the lock and unregister its id.
OwnedLock::OwnedLock(OwnedLock&& other) noexcept
    : path_(std::move(other.path_)),
      kind_(other.kind_),
      owner_(std::move(other.owner_)),
      fd_(std::move(other.fd_)),
      journal_(std::move(other.journal_)),
      released_(std::exchange(other.released_, true)) {
    // Emptied explicitly, so that the source holds no journal whatever the move left in it.
    other.journal_.reset();
}

// A destructor cannot report a failed removal, so a caller who needs the result calls release()
// itself.
OwnedLock::~OwnedLock() {
    if (!released_) (void)release();
}

// Marked as released before anything is tried: a second call returns success without another
// attempt, so the first call's result is the only report of a failed removal.
std::expected<void, LockRemovalFailure> OwnedLock::release() {
    if (released_) return {};
    released_ = true;
    fd_.reset();
    auto removed = remove_lock_exactly(path_, kind_, owner_);
    // Comes after the removal. In the other order, another thread could read the file while its id
    // is no longer active and judge this lock as left behind.
    unregister_lock(owner_.lock_id);
    if (journal_) {
        // The journal is settled whether or not the removal worked; the removal's result is what
        // the caller gets.
        if (auto settled = journal_->settle(); !settled)
            spdlog::warn("[git] {}: {}", settled.error().message, settled.error().raw);
        journal_.reset();
    }
    return removed;
}

// Settles the journal record of a hold whose process is gone. Outcomes that decide the matter, a
// lock of another's left standing included, go through told and return Settled; an error is
// returned where the state of the file could not be read or changed.
std::expected<RecoveryOutcome, std::string> recover_owned_lock(PendingIntent const& intent) {
    auto const lock_path = json::text_member(intent.details, "lockPath");
    auto const lock_record = json::text_member(intent.details, "record");
    if (!lock_path || !lock_record) return std::unexpected(std::string("the record names no lock"));
    std::filesystem::path const path = *lock_path;
    std::string const& record = *lock_record;
    std::string const name = path.filename().string();
    // The one rule of the user's hand for a lock: the lock file is the
    // write's own only while it holds exactly the record it wrote; anything
    // else at its name (git's own lock, another owner's) is a lock the user's
    // git took since, and stays theirs.
    std::string const write = fmt::format("the hold of {}", path_text(path));
    auto const told = [&](std::string ended, bool users) {
        log_recovery("[git]", {write, "was left by a process that is gone", {}, std::move(ended), {}}, users);
        return RecoveryOutcome::Settled;
    };
    auto const theirs = [&](std::string_view what) {
        return told(fmt::format("it is left as it stands: {} stands there since, which is not the application's", what),
                    true);
    };
    auto folder = DirHandle::open(path.parent_path());
    if (!folder) {
        // Without the folder there can be no lock file in it, so the record is settled and not
        // kept as an error.
        if (folder.error().is(ENOENT))
            return told(fmt::format("nothing of it is left: {} is gone", path_text(path.parent_path())), false);
        return std::unexpected(
            fmt::format("couldn't open {}: {}", path_text(path.parent_path()), folder.error().text()));
    }
    // A lock cut short while its record was written into it is vouched for
    // by the temporary that still holds the whole record.
    bool vouched = false;
    // Has to be read before the sweep below, which may remove this very temporary and with it the
    // proof that a partial record is the write's own.
    if (auto const witness = json::text_member(intent.details, "witness"); witness && !witness->empty()) {
        auto held = folder->read_file(*witness);
        vouched = held && *held == record;
    }
    // The record's temporary of a writer that died before it was placed.
    if (auto swept = sweep_stranded_temporaries(*folder); !swept)
        spdlog::warn("[git] couldn't sweep {}: {}", path_text(path.parent_path()), swept.error().text());
    auto const nothing = [&] { return told("nothing of it is left: no lock stands there", false); };
    // O_NONBLOCK keeps the open from waiting on a FIFO that stands at the name.
    auto opened = folder->open_file(name, O_RDONLY | O_NONBLOCK);
    if (!opened) {
        // Nothing there, or something that is no file of ours (a link, a folder).
        if (opened.error().is(ENOENT)) return nothing();
        if (opened.error().kind == FsError::Kind::Link) return theirs("a link");
        return std::unexpected(fmt::format("couldn't read {}: {}", path_text(path), opened.error().text()));
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0)
        return std::unexpected(fmt::format("couldn't inspect {}: {}", path_text(path), os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return theirs("something that is no file");
    // A longer file can be neither the record nor its start, so it is settled as another's without
    // reading it.
    if (static_cast<std::size_t>(st.st_size) > record.size()) return theirs("a lock of another's");
    auto text = folder->read_file(name);
    if (!text) {
        if (text.error().is(ENOENT)) return nothing();
        return std::unexpected(fmt::format("couldn't read {}: {}", path_text(path), text.error().text()));
    }
    // Anything but the exact record, or its start where the temporary vouches
    // for it (git's own lock, another owner's), stays.
    bool const cut_short = vouched && text->size() < record.size() && record.starts_with(*text);
    if (*text != record && !cut_short) return theirs("a lock of another's");
    // A file that vanished since it was read counts as removed.
    if (auto removed = folder->remove_file(name); !removed && !removed.error().is(ENOENT))
        return std::unexpected(fmt::format("couldn't remove {}: {}", path_text(path), removed.error().text()));
    // If the removal cannot be synced, an error is returned instead of Settled, though the file is
    // already unlinked.
    if (auto synced = sync_lock_parent(path); !synced) return std::unexpected(synced.error());
    return told("it is released: the lock file it wrote is removed", false);
}

}  // namespace ravel::git
