// The checkout HEAD lock of a guarded git transaction: the transaction takes
// the checkout's own HEAD.lock (which git creates exclusively before it
// rewrites HEAD) holding a JSON owner record, so no git command can switch
// the checkout between the transaction's proof and its branch move. The
// record is placed whole or not at all and the lock is journalled, so a crash
// never leaves a lock that blocks for good (git/owned_lock.h). A lock whose
// owner is proven gone is recovered; any other lock is kept.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "git/git_operation.h"
#include "git/git_read.h"
#include "git/owned_lock.h"

namespace ravel::git {

/// The whole content of a held HEAD.lock: its owner (the record's
/// "transactionId" is the lock id).
using HeadLockOwner = LockOwner;

/// The answer while another git operation holds the checkout.
inline constexpr std::string_view kCheckoutBusyMessage =
    "Another Git operation is changing this checkout. Try again after it finishes.";

/// The compact JSON form plus one line feed.
std::string head_lock_owner_text(HeadLockOwner const& owner);
/// Reads and validates the record at path; the error is the refusal.
std::expected<HeadLockOwner, GitOpError> read_head_lock_owner(std::filesystem::path const& path);
/// This process's instance id, made once.
std::string const& head_lock_instance_id();

/// The absolute path git names for name in the checkout's git folder
/// ("rev-parse --path-format=absolute --git-path").
GitRead<std::string> git_path_of(std::filesystem::path const& checkout, std::string const& name);

/// Whether a git may be moving branch in checkout right now: git holds the
/// branch's ref lock, or a HEAD.lock that is no record of this application.
GitRead<bool> git_moving_branch(std::filesystem::path const& checkout, std::string const& branch);

/// A held HEAD lock. Dropping it without release() removes it exactly too.
class HeadLock {
public:
    /// Takes the lock of the checkout, recovering a stale one.
    static std::expected<HeadLock, GitOpError> acquire(std::filesystem::path const& checkout);

    HeadLock(HeadLock&& other) noexcept = default;
    HeadLock& operator=(HeadLock&&) = delete;
    ~HeadLock() = default;

    /// Removes exactly this lock and unregisters it.
    std::expected<void, GitOpError> release();

    std::filesystem::path const& path() const { return lock_.path(); }
    HeadLockOwner const& owner() const { return lock_.owner(); }

private:
    explicit HeadLock(OwnedLock lock) : lock_(std::move(lock)) {}

    OwnedLock lock_;
};

}  // namespace ravel::git
