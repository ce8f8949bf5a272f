// The checkout HEAD lock of a guarded git transaction: the transaction creates
// the checkout's own HEAD.lock (which git creates exclusively before it
// rewrites HEAD) holding a JSON owner record, so no git command can switch
// the checkout between the transaction's proof and its branch move. A lock
// whose owner is proven gone is recovered; any other lock is kept.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/unique_fd.h"
#include "git/git_operation.h"

namespace ravel::handover {

/// The whole content of a held HEAD.lock.
struct HeadLockOwner {
    std::uint32_t owner_pid = 0;
    std::string owner_birth_identity;
    std::string owner_instance_id;
    std::string transaction_id;

    bool operator==(HeadLockOwner const&) const = default;
};

/// The compact JSON form plus one line feed.
std::string head_lock_owner_text(HeadLockOwner const& owner);
/// Reads and validates the record at path; the error is the refusal.
std::expected<HeadLockOwner, git::GitOpError> read_head_lock_owner(std::filesystem::path const& path);
/// This process's instance id, made once.
std::string const& head_lock_instance_id();

/// A held HEAD lock. Dropping it without release() removes it exactly too.
class HeadLock {
public:
    /// Takes the lock of the checkout, recovering a stale one.
    static std::expected<HeadLock, git::GitOpError> acquire(std::filesystem::path const& checkout);

    HeadLock(HeadLock&& other) noexcept;
    HeadLock& operator=(HeadLock&&) = delete;
    ~HeadLock();

    /// Removes exactly this lock and unregisters it.
    std::expected<void, git::GitOpError> release();

    std::filesystem::path const& path() const { return path_; }
    HeadLockOwner const& owner() const { return owner_; }

private:
    HeadLock(std::filesystem::path path, HeadLockOwner owner, UniqueFd fd)
        : path_(std::move(path)), owner_(std::move(owner)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    HeadLockOwner owner_;
    UniqueFd fd_;
    bool released_ = false;
};

}  // namespace ravel::handover
