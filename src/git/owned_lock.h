// Lock files of git's own names that the application takes itself (a
// checkout's HEAD.lock, a repository's index.lock). Such a file holds a record
// of who took it: the process, its birth identity, this instance of the
// application and the lock's own id. The record is written whole to a
// temporary beside the lock and moved to the lock's name only while nothing
// stands there, so the name holds either nothing or a complete record (on a
// file system with neither a no-replace rename nor hard links the name is
// created exclusively and the record written into it, the temporary kept
// until then to vouch for a record a crash cut short). Each
// lock is recorded in the journal of git writes before it is taken, so the
// next start removes one whose owner is gone; the next acquisition recovers
// such a lock too. A file of any other content (git's own lock) is never
// removed.
//
// The start-up's recovery of a lock (recover_owned_lock) keeps the one rule of
// the user's hand: anything else at the lock's name (git's own lock, another
// owner's record) is a lock the user's git took since, and stays theirs; the
// start-up logs which it found (released, left as it stands, or nothing left).
// An acquisition that finds a record of a gone owner removes it exactly and
// tries once more; git's own content, a live owner's or an unverifiable one's
// record is refused and kept.
//
// The record names its owner's family lock as the journal does ("ownerFamily",
// the one key it may hold besides its six; a record without it reads as
// before), and its owner is judged as the journal's (judge_lock_owner): a lock
// of a gone family is recovered, logged "[git] Owner process {pid} of {lock} is
// proven gone by its instance's family lock where its pid cannot be judged
// ({why})". An unverifiable owner's refusal says why and what the user may do
// after its own words ("couldn't verify owner process {pid} for {lock}" of
// HEAD.lock, "index lock {lock} is held by process {pid}", and git_changes'
// "Git index lock already exists at {lock}"): ": {why}, and {the lock's why};
// end that instance's sandbox or container (or what it left running), or remove
// {lock} once you know its processes have ended".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/entry_moves.h"
#include "core/unique_fd.h"
#include "git/write_intent.h"

namespace ravel::git {

/// The owner a lock's record names.
struct LockOwner {
    std::uint32_t pid = 0;
    std::string birth_identity;
    std::string instance_id;
    std::string lock_id;  ///< new for every acquisition (the "transactionId")
    /// Its instance's family lock, as the journal names it (IntentOwner::family);
    /// none in a record of an earlier build.
    std::optional<pid_tracker::InstanceFamily> family;

    bool operator==(LockOwner const&) const = default;
};

/// What a lock is for: the record's "kind" and the reason a reader gives for a
/// file at the lock's name that is not a valid record of that kind.
struct LockKind {
    std::string_view name;
    std::string_view invalid_reason;
};

/// The kind of the application's own hold of git's index lock.
inline constexpr LockKind kIndexLockKind{"ravelthorn-index-publication",
                                         "index.lock does not contain valid Ravelthorn index-publication ownership"};

/// The record: one compact JSON object (schemaVersion, kind, ownerPid,
/// ownerBirthIdentity, ownerInstanceId, transactionId, and ownerFamily where
/// the owner names one) and one line feed.
std::string lock_record_text(LockKind const& kind, LockOwner const& owner);

/// Reads and validates the record at path; the error is the reason it is not
/// one ("couldn't inspect …", "… is not a bounded regular Ravelthorn lock
/// file", the kind's invalid reason, …). The file is never changed.
struct LockReadFailure {
    std::string reason;
    bool missing = false;  ///< nothing stands at the name
};
std::expected<LockOwner, LockReadFailure> read_lock_record(std::filesystem::path const& path, LockKind const& kind);

/// This process's instance id (the one the journal of git writes records).
std::string const& lock_instance_id();

/// Whether the owner a record names is proven gone.
enum class LockOwnerState {
    Gone,          ///< no such process, its pid reused, a lock of this process no longer held, or its family lock taken
    Live,          ///< the owner runs
    Unverifiable,  ///< pid 0 or out of range, an unexpected probe failure, no birth identity, no proof where it ran
};
/// Judges the owner of the lock at path by its pid and, where that leaves it
/// unproven, by its family lock (judge_record_owner); where it stays
/// Unverifiable, unsettled (when given) gets why and what the user may do.
LockOwnerState judge_lock_owner(LockOwner const& owner, std::filesystem::path const& path,
                                std::string* unsettled = nullptr);

/// Why an exact removal kept the file.
struct LockRemovalFailure {
    enum class Reason {
        Unreadable,  ///< the file is no record of the kind (or is gone): reason holds the reader's text
        Changed,     ///< another record stands there: found holds it
        Remove,      ///< the removal failed: reason holds the system's text
        Sync,        ///< removed, but the folder could not be synced: reason holds the text
    };
    Reason reason = Reason::Unreadable;
    std::string text;
    bool missing = false;  ///< Unreadable because nothing stands there
    LockOwner found;
};
/// Removes the lock at path only while it holds expected's record.
std::expected<void, LockRemovalFailure> remove_lock_exactly(std::filesystem::path const& path, LockKind const& kind,
                                                            LockOwner const& expected);

/// Why an acquisition did not take the lock.
struct LockFailure {
    enum class Reason {
        Identity,      ///< this process's birth identity is unreadable
        Journal,       ///< the lock could not be recorded before it was taken
        Record,        ///< the record could not be written whole (nothing was placed)
        Create,        ///< placing failed otherwise, or the name was taken again
        Foreign,       ///< the name holds something that is not a record of the kind
        Live,          ///< a record of a live owner
        Unverifiable,  ///< a record whose owner cannot be judged (text: why, and what the user may do)
        Stale,         ///< a record of a gone owner that could not be removed exactly
        Registry,      ///< the lock id is already held in this process
    };
    Reason reason = Reason::Create;
    std::string text;                           ///< the system's text, the reader's reason, …
    int code = 0;                               ///< Create: the system's errno
    std::optional<LockOwner> existing;          ///< the record found at the name
    std::optional<LockRemovalFailure> removal;  ///< Stale: why it stayed; Record: a cleanup that failed
    std::optional<GitOpError> journal;          ///< Journal: the journal's error
};

/// A held lock. Dropping it without release() removes it exactly too.
class OwnedLock {
public:
    /// Takes the lock at path (a file of git's own name), recovering a record
    /// whose owner is proven gone once. Where the file system can move a file
    /// only while nothing stands at the name by neither a rename flag nor a
    /// hard link, the name is created exclusively instead, as git creates its
    /// own locks, and the record written into it.
    static std::expected<OwnedLock, LockFailure> acquire(std::filesystem::path const& path, LockKind const& kind,
                                                         FsCalls const& calls = system_fs_calls());

    OwnedLock(OwnedLock&& other) noexcept;
    OwnedLock& operator=(OwnedLock&&) = delete;
    OwnedLock(OwnedLock const&) = delete;
    ~OwnedLock();

    /// Removes exactly this lock, forgets its id and settles its journal record.
    std::expected<void, LockRemovalFailure> release();

    std::filesystem::path const& path() const { return path_; }
    LockOwner const& owner() const { return owner_; }

private:
    OwnedLock(std::filesystem::path path, LockKind kind, LockOwner owner, UniqueFd fd, WriteIntent journal)
        : path_(std::move(path)),
          kind_(kind),
          owner_(std::move(owner)),
          fd_(std::move(fd)),
          journal_(std::move(journal)) {}

    std::filesystem::path path_;
    LockKind kind_;
    LockOwner owner_;
    UniqueFd fd_;
    std::optional<WriteIntent> journal_;
    bool released_ = false;
};

/// The journal kind of a held lock.
inline constexpr std::string_view kOwnedLockIntent = "ownedLock";

/// The start-up's recovery of a lock whose owner is gone: stranded record
/// temporaries beside it are swept, and the lock is removed while it still
/// holds exactly the recorded record, or the start of it while the temporary
/// the journal names still holds the whole record (the lock was cut short
/// while its record was written into it); anything else there stays.
std::expected<RecoveryOutcome, std::string> recover_owned_lock(PendingIntent const& intent);

}  // namespace ravel::git
