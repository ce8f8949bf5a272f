// The locks a recovery of a journalled git write settles what a crash left
// under: the checkout's HEAD lock (git/head_lock.h) and git's index lock
// (git/checkout_index_lock.h), taken in that order, as every journalled
// write takes them; while both stand no git of the user's switches the
// checkout, moves its HEAD or writes its index.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "git/checkout_index_lock.h"
#include "git/head_lock.h"

namespace ravel::git {

/// The checkout's HEAD lock and git's index lock, held by a recovery.
struct RecoveryLocks {
    HeadLock head;
    CheckoutIndexLock index;

    /// Removes both, the index's first; the error says which one stayed.
    std::expected<void, std::string> release();
};

/// Takes both locks (a stale one the dead write left is recovered by taking
/// it) and sweeps the private indexes it stranded; none while another git
/// holds either, when the recovery is for later; the error says why a lock
/// could not be taken.
std::expected<std::optional<RecoveryLocks>, std::string> take_recovery_locks(std::filesystem::path const& checkout);

}  // namespace ravel::git
