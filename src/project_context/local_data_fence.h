// The fence between a project's store folder being made and being deleted:
// every step of the runtime that may create files there (a store's opening
// with its recovery, a rebuild, a journal append or compaction) runs inside
// it, and so does the deletion of the folder. So the deletion waits for a step
// an abandoned worker is still in, and no later step makes the folder again
// until the project holds a new lease.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/fair_rw_lock.h"

namespace ravel::project_context {

/// One read-write lock per project key. A step that may create files in the
/// project's store folder holds it shared and checks its lease inside it; the
/// deletion holds it exclusively after cancelling the project's leases, so it
/// waits for the steps already admitted and every later step finds its lease
/// cancelled. Entries are kept for the life of the fence.
class LocalDataFence {
public:
    /// Shared hold for one creating step of the project.
    FairRwLock::ReadGuard creating(std::string const& project_key);
    /// Exclusive hold for the deletion of the project's store folder.
    FairRwLock::WriteGuard deleting(std::string const& project_key);
    /// How many holds of the project wait now (for diagnostics and tests).
    std::size_t waiting(std::string const& project_key) const;

private:
    std::shared_ptr<FairRwLock> lock_of(std::string const& project_key);

    mutable std::mutex mutex_;  // a leaf, held to find or make an entry
    std::map<std::string, std::shared_ptr<FairRwLock>> locks_;
};

}  // namespace ravel::project_context
