// StateRegistry: the managed per-process state objects, looked up by type.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace ravel {

/// Holds one object per type for the life of the process. Written by start-up
/// and set-up, read by commands from any thread.
class StateRegistry {
public:
    /// Registers state; registering a type twice is a programming error and
    /// stops the program.
    template <class T>
    void manage(std::shared_ptr<T> state) {
        std::unique_lock lock(mutex_);
        auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(state));
        if (!inserted) std::abort();
    }

    /// The registered state of type T, or null.
    template <class T>
    std::shared_ptr<T> get() const {
        std::shared_lock lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace ravel
