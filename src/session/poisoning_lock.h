// PoisoningLocked: a value behind a short-term mutex that refuses further
// use once a holder failed inside it, so nobody reads a value left half-way.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace ravel::session {

/// A value behind a plain mutex, held only for one short operation. When the
/// operation ends by exception the lock is poisoned: every later with() does
/// nothing and reports the poison.
template <class T>
class PoisoningLocked {
public:
    PoisoningLocked() = default;
    explicit PoisoningLocked(T value) : value_(std::move(value)) {}
    PoisoningLocked(PoisoningLocked const&) = delete;
    PoisoningLocked& operator=(PoisoningLocked const&) = delete;

    /// Runs f(value) with the mutex held. For an f returning R: its value, or
    /// none when the lock is poisoned. For a void f: true when it ran. An
    /// exception from f poisons the lock and propagates.
    template <class F>
    auto with(F&& f) {
        using R = std::invoke_result_t<F, T&>;
        using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
        std::lock_guard lock(mutex_);
        if (poisoned_) return Out{};
        PoisonOnUnwind mark{poisoned_};
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(f)(value_);
            mark.armed = false;
            return Out{true};
        } else {
            Out out(std::forward<F>(f)(value_));
            mark.armed = false;
            return out;
        }
    }

    /// Whether a holder failed inside.
    bool poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    struct PoisonOnUnwind {
        bool& poisoned;
        bool armed = true;
        ~PoisonOnUnwind() {
            if (armed) poisoned = true;
        }
    };

    mutable std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    T value_{};
};

}  // namespace ravel::session
