/*
 * Hands out owned guards on a per-project lock, which is found or made under the map's mutex but
 * waited for only after that mutex is released, so a long deletion of one project does not hold up
 * steps of another.
 */
#include "project_context/local_data_fence.h"

namespace ravel::project_context {

std::shared_ptr<FairRwLock> LocalDataFence::lock_of(std::string const& project_key) {
    std::lock_guard lock(mutex_);
    auto& entry = locks_[project_key];
    if (!entry) entry = std::make_shared<FairRwLock>();
    return entry;
}

FairRwLock::ReadGuard LocalDataFence::creating(std::string const& project_key) {
    return FairRwLock::read_owned(lock_of(project_key));
}

FairRwLock::WriteGuard LocalDataFence::deleting(std::string const& project_key) {
    return FairRwLock::write_owned(lock_of(project_key));
}

std::size_t LocalDataFence::waiting(std::string const& project_key) const {
    std::lock_guard lock(mutex_);
    auto it = locks_.find(project_key);
    return it == locks_.end() ? 0 : it->second->waiting_count();
}

}  // namespace ravel::project_context
