#include "runtime/keyed_mutexes.h"

namespace ravel {

std::shared_ptr<HandoffMutex> KeyedMutexes::get(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(std::string(key), std::make_shared<HandoffMutex>()).first;
    return it->second;
}

// Each form takes the entry first (map lock released on return) and only
// then waits for the key's own mutex.
HandoffMutex::Guard KeyedMutexes::lock(std::string_view key) { return HandoffMutex::lock_owned(get(key)); }

HandoffMutex::Guard KeyedMutexes::try_lock(std::string_view key) { return HandoffMutex::try_lock_owned(get(key)); }

HandoffMutex::Guard KeyedMutexes::lock_until(std::string_view key, Clock::time_point deadline) {
    return HandoffMutex::lock_owned_until(get(key), deadline);
}

HandoffMutex::Ticket KeyedMutexes::reserve(std::string_view key) { return HandoffMutex::reserve_owned(get(key)); }

// Every other holder got its pointer from the map under this lock, so a use
// count of one means no one holds the mutex or can reach it but through here.
bool KeyedMutexes::forget(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return true;
    if (it->second.use_count() != 1) return false;
    entries_.erase(it);
    return true;
}

std::size_t KeyedMutexes::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace ravel
