/*
 * Takes, judges, recovers and drops the HEAD.lock of one checkout, using the JSON record inside it
 * to tell who owns it. Acquisition creates the file exclusively, syncs the record and then the
 * directory, and enters the transaction id in a registry shared by the whole process. If the file
 * already exists, its record is read and its owner judged; a lock whose owner is proven gone is
 * removed and creation is tried once more. Release and recovery share one removal routine, which
 * compares the whole record first. The registry separates a running transaction of this process
 * from one left behind.
 */
#include "handover/head_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/random.h"
#include "git/git_runner.h"
#include "json/json.h"
#include "process/process_probe.h"

namespace ravel::handover {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

namespace {

// Written into each record and compared on reading. Changing it turns locks already on disk into
// records the reader refuses, so they would no longer be recovered.
constexpr std::string_view kKind = "ravelthorn-guarded-git-transaction";
constexpr std::string_view kBusy = "Another Git operation is changing this checkout. Try again after it finishes.";
// The size is checked before and after opening, and the reader asks for one byte more, so reading
// 4097 bytes shows that the file outgrew the limit.
constexpr std::size_t kMaxRecordBytes = 4096;

// The transactions of this process that hold a lock right now.
struct Registry {
    // Held for a single set operation at a time, not across file or git work.
    std::mutex mutex;
    std::set<std::string> active;
};

// A function-local static is built on first use and its initialization is thread-safe, so no
// static construction order matters here.
Registry& registry() {
    static Registry r;
    return r;
}

// False when the id is already present; acquire() then gives up its lock instead of sharing the
// entry.
bool register_transaction(std::string const& id) {
    std::lock_guard lock(registry().mutex);
    return registry().active.insert(id).second;
}
void unregister_transaction(std::string const& id) {
    std::lock_guard lock(registry().mutex);
    registry().active.erase(id);
}
bool transaction_active(std::string const& id) {
    std::lock_guard lock(registry().mutex);
    return registry().active.contains(id);
}

std::string errno_text(int err) { return std::strerror(err); }

// Checks the shape alone: dashes at 8, 13, 18 and 23 leave groups of 8, 4, 4, 4 and 12 hex digits
// in either case. Version and variant digits are not examined.
bool is_uuid(std::string const& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // can hold.
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Gives the user one fixed sentence and keeps the particular cause in the raw detail.
GitOpError busy(std::string raw) { return GitOpError::make(GitErrorKind::Unknown, std::string(kBusy), std::move(raw)); }

// Creating or unlinking a name changes the directory, so syncing the file alone would not make
// either survive a crash.
std::expected<void, GitOpError> sync_parent(std::filesystem::path const& path, std::string_view message) {
    if (auto synced = fsync_directory(path.parent_path()); !synced)
        return op_error(GitErrorKind::Unknown, std::string(message),
                        fmt::format("couldn't sync the parent of {}: {}", path.string(), synced.error().message()));
    return {};
}

// Removes the lock at path only while it still holds expected.
std::expected<void, GitOpError> remove_exact(std::filesystem::path const& path, HeadLockOwner const& expected) {
    // The record is read afresh, so a lock replaced since the caller last looked fails the
    // four-field comparison even though its path is the same.
    auto found = read_head_lock_owner(path);
    if (!found) return std::unexpected(found.error());
    if (!(*found == expected))
        return op_error(GitErrorKind::Unknown, "The checkout lock changed ownership and was preserved.",
                        fmt::format("expected transaction {}, found {}", expected.transaction_id,
                                    found->transaction_id));
    if (::unlink(path.c_str()) != 0)
        return op_error(GitErrorKind::Unknown,
                        "The guarded Git transaction was verified, but its checkout lock could not be released. No "
                        "source cleanup was authorized.",
                        fmt::format("couldn't remove {}: {}", path.string(), errno_text(errno)));
    // The name is already gone here. An error now means the removal may not outlast a crash, not
    // that the lock is still held.
    return sync_parent(path,
                       "The guarded Git transaction was verified, but checkout-lock release could not be durably "
                       "confirmed. No source cleanup was authorized.");
}

// Whether the owner of an existing record is proven gone; an error when it is
// alive or cannot be judged.
std::expected<void, GitOpError> owner_gone(std::filesystem::path const& path, HeadLockOwner const& owner) {
    // Doubt counts as refusal: an owner that cannot be judged keeps its lock.
    auto unverifiable = [&] {
        return op_error(GitErrorKind::Unknown,
                        "Another Git operation may still be changing this checkout. Its lock was preserved.",
                        fmt::format("couldn't verify owner process {} for {}", owner.owner_pid, path.string()));
    };
    // kill() reads zero and negative numbers as process groups or broadcasts, so the pid must fit
    // a positive signed 32-bit value. For example, 4294967295 would turn into -1, which addresses
    // every process the caller may signal.
    if (owner.owner_pid == 0 || owner.owner_pid > 0x7fffffffu) return unverifiable();
    pid_t pid = static_cast<pid_t>(owner.owner_pid);
    // Signal 0 delivers nothing and just tests for existence. ESRCH proves the process is gone;
    // EPERM means it exists under another user, so the birth check still has to decide.
    if (::kill(pid, 0) != 0) {
        if (errno == ESRCH) return {};
        if (errno != EPERM) return unverifiable();
    }
    auto birth = proc::birth_identity_with_retry(pid);
    if (!birth) return unverifiable();
    // The pid is in use but was born differently: the system gave the number to a later process,
    // so the recorded owner has ended.
    if (*birth != owner.owner_birth_identity) return {};
    auto live = [&] {
        return std::unexpected(busy(fmt::format("checkout lock {} is owned by live process {} transaction {}",
                                                path.string(), owner.owner_pid, owner.transaction_id)));
    };
    // Same pid, birth and instance mean that this process wrote the record. With its transaction
    // unregistered, the lock counts as left behind, as after a release whose unlink failed. A
    // different instance id falls through to the live refusal.
    if (pid == ::getpid() && owner.owner_instance_id == head_lock_instance_id() &&
        !transaction_active(owner.transaction_id))
        return {};
    return live();
}

// Removes a just-created lock whose record could not be written, proving
// through the open file that the path is still that file.
std::expected<void, GitOpError> remove_just_created(std::filesystem::path const& path, UniqueFd fd) {
    // The descriptor describes the file that was created; lstat describes whatever the name points
    // at now, without following a link.
    struct stat open_st {}, path_st {};
    auto fail = [](std::string message, std::string raw) { return op_error(GitErrorKind::Unknown, message, raw); };
    if (::fstat(fd.get(), &open_st) != 0)
        return fail("Couldn't inspect a newly-created checkout lock after its owner record failed.", errno_text(errno));
    if (::lstat(path.c_str(), &path_st) != 0)
        return fail("Couldn't locate a newly-created checkout lock after its owner record failed.", errno_text(errno));
    if (!S_ISREG(open_st.st_mode) || !S_ISREG(path_st.st_mode))
        return fail("A newly-created checkout lock changed type while its failed owner record was being cleaned up.",
                    path.string());
    // Device and inode together identify a file. The descriptor stays open until after the unlink,
    // so the inode number cannot be reused for another file while it is compared.
    if (open_st.st_dev != path_st.st_dev || open_st.st_ino != path_st.st_ino)
        return fail("A newly-created checkout lock changed identity while its failed owner record was being cleaned up.",
                    path.string());
    if (::unlink(path.c_str()) != 0)
        return fail("Couldn't remove a newly-created checkout lock after its owner record failed.",
                    fmt::format("couldn't remove {}: {}", path.string(), errno_text(errno)));
    fd.reset();
    return sync_parent(path, "Checkout-lock cleanup could not be durably confirmed after its owner record failed.");
}

// A write may accept just part of the text, so the loop continues from the bytes already done and
// retries after an interrupting signal. Success also requires the fsync.
std::expected<void, std::string> write_all(int fd, std::string const& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace

std::string const& head_lock_instance_id() {
    static std::string const id = uuid_v4();
    return id;
}

// The keys must match kKeys in read_head_lock_owner(), which refuses a missing or additional key;
// a new field has to be added on both sides.
std::string head_lock_owner_text(HeadLockOwner const& owner) {
    Json record = Json::object();
    record["schemaVersion"] = 1;
    record["kind"] = kKind;
    record["ownerPid"] = owner.owner_pid;
    record["ownerBirthIdentity"] = owner.owner_birth_identity;
    record["ownerInstanceId"] = owner.owner_instance_id;
    record["transactionId"] = owner.transaction_id;
    return dump_json(record) + "\n";
}

// Each failure, even a file that vanished in the meantime, returns the busy refusal, so callers
// treat an unreadable lock as held.
std::expected<HeadLockOwner, GitOpError> read_head_lock_owner(std::filesystem::path const& path) {
    std::string const name = path.string();
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0)
        return std::unexpected(busy(fmt::format("couldn't inspect {}: {}", name, errno_text(errno))));
    // Type and size are tested before opening, so a link, pipe or device at this path is refused
    // unopened.
    if (!S_ISREG(named.st_mode) || named.st_size > static_cast<off_t>(kMaxRecordBytes))
        return std::unexpected(busy(fmt::format("{} is not a bounded regular Ravelthorn lock file", name)));
    // Should the name be swapped after the lstat, O_NOFOLLOW refuses a link and O_NONBLOCK keeps a
    // pipe from stalling the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::unexpected(busy(fmt::format("couldn't read {}: {}", name, errno_text(errno))));
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(busy(fmt::format("couldn't verify {}: {}", name, errno_text(errno))));
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxRecordBytes))
        return std::unexpected(busy(fmt::format("{} changed while it was inspected", name)));
    if (st.st_dev != named.st_dev || st.st_ino != named.st_ino)
        return std::unexpected(busy(fmt::format("{} changed while it was opened", name)));
    std::string text(kMaxRecordBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        auto n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(busy(fmt::format("couldn't read {}: {}", name, errno_text(errno))));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // The bytes read must equal the size seen at fstat: a file of 300 bytes that yields 320 was
    // growing and is refused.
    if (got > kMaxRecordBytes || got != static_cast<std::size_t>(st.st_size))
        return std::unexpected(busy(fmt::format("{} changed while it was inspected", name)));
    text.resize(got);
    // With a repeated key, the owner would depend on which value the parser kept.
    auto value = parse_json(text, DuplicateKeys::Reject);
    if (!value) return std::unexpected(busy(fmt::format("{} is not a Ravelthorn owner record: {}", name, value.error().message)));
    auto invalid = [] {
        return std::unexpected(busy("HEAD.lock does not contain valid Ravelthorn guarded-transaction ownership"));
    };
    Json const& v = *value;
    static constexpr std::string_view kKeys[] = {"schemaVersion",   "kind",           "ownerPid",
                                                 "ownerBirthIdentity", "ownerInstanceId", "transactionId"};
    // Six entries with all six names present leaves no room for an unknown key. The presence test
    // also has to precede the lookups below, because operator[] on a const object cannot supply a
    // missing key.
    if (!v.is_object() || v.size() != std::size(kKeys)) return invalid();
    for (auto key : kKeys)
        if (!v.contains(std::string(key))) return invalid();
    if (!v["schemaVersion"].is_number_unsigned() || v["schemaVersion"].get<std::uint64_t>() != 1) return invalid();
    if (!v["kind"].is_string() || v["kind"].get<std::string>() != kKind) return invalid();
    // Bounded before the narrowing cast: 4294967296 would otherwise become pid 0.
    if (!v["ownerPid"].is_number_unsigned() || v["ownerPid"].get<std::uint64_t>() > 0xffffffffull) return invalid();
    for (auto key : {"ownerBirthIdentity", "ownerInstanceId", "transactionId"})
        if (!v[key].is_string()) return invalid();
    HeadLockOwner owner{static_cast<std::uint32_t>(v["ownerPid"].get<std::uint64_t>()),
                        v["ownerBirthIdentity"].get<std::string>(), v["ownerInstanceId"].get<std::string>(),
                        v["transactionId"].get<std::string>()};
    if (owner.owner_pid == 0 || owner.owner_birth_identity.empty() || !is_uuid(owner.owner_instance_id) ||
        !is_uuid(owner.transaction_id))
        return invalid();
    return owner;
}

std::expected<HeadLock, GitOpError> HeadLock::acquire(std::filesystem::path const& checkout) {
    // Git is asked for the path because a linked worktree keeps its HEAD in its own git directory,
    // not under the main checkout's.
    auto located = git::run_git_full(checkout, {"rev-parse", "--path-format=absolute", "--git-path", "HEAD"});
    if (!located.success || located.stdout_text.empty())
        return op_error(GitErrorKind::Unknown, "Couldn't locate the checkout identity lock.", located.stderr_text);
    std::filesystem::path path = located.stdout_text + ".lock";
    pid_t self = ::getpid();
    auto birth = proc::birth_identity_with_retry(self);
    // Without a birth identity, a later reader could not tell this owner from a process that
    // reused its pid.
    if (!birth)
        return op_error(GitErrorKind::Unknown, "Couldn't identify this app process before locking the checkout.",
                        fmt::format("birth identity unavailable for process {}", self));
    HeadLockOwner owner{static_cast<std::uint32_t>(self), *birth, head_lock_instance_id(), uuid_v4()};

    // Two passes at most: the first may clear a stale lock, and the second must create the file or
    // fail.
    for (int attempt = 0;; ++attempt) {
        // O_EXCL makes creation the atomic step: of several contenders, one gets the file and the
        // rest see EEXIST.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            UniqueFd file(fd);
            if (auto written = write_all(fd, head_lock_owner_text(owner)); !written) {
                // The record may be incomplete, so remove_exact() could not parse it; this cleanup
                // goes by file identity instead.
                auto cleaned = remove_just_created(path, std::move(file));
                if (cleaned)
                    return op_error(GitErrorKind::Unknown,
                                    "Couldn't secure this checkout for the guarded Git transaction. Its incomplete "
                                    "lock was removed.",
                                    written.error());
                return op_error(GitErrorKind::Unknown,
                                "Couldn't secure this checkout for the guarded Git transaction, and its incomplete "
                                "lock could not be safely removed.",
                                fmt::format("owner record: {}; cleanup: {} ({})", written.error(),
                                            cleaned.error().message, cleaned.error().raw));
            }
            if (auto synced = fsync_directory(path.parent_path()); !synced) {
                auto cleaned = remove_just_created(path, std::move(file));
                return op_error(GitErrorKind::Unknown,
                                cleaned ? "Couldn't secure this checkout for the guarded Git transaction. Its "
                                          "incomplete lock was removed."
                                        : "Couldn't secure this checkout for the guarded Git transaction, and its "
                                          "incomplete lock could not be safely removed.",
                                synced.error().message());
            }
            if (!register_transaction(owner.transaction_id)) {
                // The record is complete by now, so removal can go by its content.
                file.reset();
                (void)remove_exact(path, owner);
                return op_error(GitErrorKind::Unknown,
                                "Couldn't register checkout-lock ownership for the guarded Git transaction.",
                                fmt::format("checkout-lock transaction {} is already active", owner.transaction_id));
            }
            return HeadLock(std::move(path), std::move(owner), std::move(file));
        }
        // Saved at once, since later calls may overwrite errno.
        int err = errno;
        if (err != EEXIST || attempt > 0)
            return std::unexpected(busy(fmt::format("couldn't acquire {}: {}", path.string(), errno_text(err))));
        auto existing = read_head_lock_owner(path);
        if (!existing) return std::unexpected(existing.error());
        if (auto gone = owner_gone(path, *existing); !gone) return std::unexpected(gone.error());
        // The removal compares against the record just judged, so a new lock found in its place is
        // refused, not deleted.
        if (auto removed = remove_exact(path, *existing); !removed)
            return op_error(GitErrorKind::Unknown,
                            "A crashed guarded Git transaction was found, but its stale checkout lock could not be "
                            "safely recovered.",
                            fmt::format("{} ({})", removed.error().message, removed.error().raw));
    }
}

// Marking the source as released keeps its destructor from deleting the lock that the new object
// now holds.
HeadLock::HeadLock(HeadLock&& other) noexcept
    : path_(std::move(other.path_)),
      owner_(std::move(other.owner_)),
      fd_(std::move(other.fd_)),
      released_(std::exchange(other.released_, true)) {}

// The result is dropped here; a caller that must know whether removal succeeded has to call
// release() itself.
HeadLock::~HeadLock() {
    if (!released_) (void)release();
}

std::expected<void, GitOpError> HeadLock::release() {
    if (released_) return {};
    // Set before the work, so a failed release is not repeated by the destructor, and a later call
    // returns success without trying again.
    released_ = true;
    fd_.reset();
    auto removed = remove_exact(path_, owner_);
    // Unregistered after the removal attempt, so other threads see the transaction as live until
    // then. It happens on failure too, which lets a later acquire() recover the leftover file.
    unregister_transaction(owner_.transaction_id);
    return removed;
}

}  // namespace ravel::handover
