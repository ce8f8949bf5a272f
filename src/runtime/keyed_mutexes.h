// KeyedMutexes: one HandoffMutex per text key, created on first request.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/handoff_mutex.h"

namespace ravel {

/// A map of per-key mutexes (per session, per capture key, ...). The map's
/// own lock is held only to find or create an entry and is released before
/// the per-key mutex is waited for, so a long holder of one key never blocks
/// requests for other keys. Every user of a key shares the same mutex; an
/// entry is kept until forget() drops it while nobody holds it.
class KeyedMutexes {
public:
    using Clock = HandoffMutex::Clock;

    KeyedMutexes() = default;
    KeyedMutexes(KeyedMutexes const&) = delete;
    KeyedMutexes& operator=(KeyedMutexes const&) = delete;

    /// The key's mutex, created when missing.
    std::shared_ptr<HandoffMutex> get(std::string_view key);

    /// Locks the key's mutex; the guard keeps it alive.
    HandoffMutex::Guard lock(std::string_view key);
    HandoffMutex::Guard try_lock(std::string_view key);
    HandoffMutex::Guard lock_until(std::string_view key, Clock::time_point deadline);
    /// Takes a place in the key's queue now, to be waited for later.
    HandoffMutex::Ticket reserve(std::string_view key);

    /// Drops the key's entry unless someone still holds its mutex (a guard,
    /// a ticket or the pointer get() handed out); a later request then makes
    /// a fresh one. For keys whose owner is gone, such as a closed session.
    /// True when no entry of the key is left.
    bool forget(std::string_view key);

    /// The number of keys with an entry.
    std::size_t size() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<HandoffMutex>, Hash, std::equal_to<>> entries_;
};

}  // namespace ravel
