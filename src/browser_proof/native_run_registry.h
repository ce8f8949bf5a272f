// The native proof run registry: run id to the handle of a Playwright child
// that leads its own process group, and the cancellation that stops the
// whole group and proves it through the process-ownership ledger. Nothing
// starts native runs any more, so the application's registry stays empty;
// the shutdown path stays whole for the run driver that registers one.
//
// A cancellation kills the process tree first, then the ledger's verified
// group shutdown with no grace proves the outcome. The registry's lock is
// held only for the look-up, each run's ownership lock for one whole attempt;
// both are marked poisoned for good when a holder is unwound.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "process/contained_spawn.h"
#include "process/group_shutdown.h"

namespace ravel {

namespace browser_proof {

/// A value behind a mutex that is marked poisoned for good when a holder
/// is unwound by an exception.
template <class T>
class PoisonableLock {
public:
    /// Runs f(value) under the lock; none when the lock is poisoned.
    template <class F>
    auto with(F&& f) -> std::optional<decltype(f(std::declval<T&>()))> {
        std::lock_guard lock(mutex_);
        if (poisoned_) return std::nullopt;
        try {
            return f(value_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

/// What the registry knows of one native Playwright child.
struct NativeChildOwnership {
    std::optional<pid_tracker::ProcessRegistration> registration;
    std::optional<pid_tracker::GroupShutdownPermit> shutdown_permit;  ///< kept once a shutdown is confirmed
    std::shared_ptr<OwnedProcessTree> process_tree;
};

/// One registered native run; copies share both parts.
struct NativeRunHandle {
    std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<PoisonableLock<NativeChildOwnership>> ownership =
        std::make_shared<PoisonableLock<NativeChildOwnership>>();
};

/// One shutdown attempt on the handle's ownership record: the child's pid
/// when it has a registration, or the error text.
std::expected<std::optional<std::uint32_t>, std::string> begin_native_child_shutdown(NativeRunHandle const& handle);

/// Success for an outcome that proves the group stopped; otherwise the text
/// that says the cancellation can be retried.
std::expected<void, std::string> confirm_native_force_outcome(pid_tracker::SignalOutcome const& outcome);

}  // namespace browser_proof

/// The registry of native runs, shared by the application state.
class NativeRunRegistry {
public:
    /// Registers a run (for the driver that starts a native child).
    void insert(std::string run_id, browser_proof::NativeRunHandle handle);

    /// bp_cancel_playwright_proof: false when no such run is registered;
    /// true once its shutdown is confirmed; otherwise the error text.
    std::expected<bool, std::string> cancel(std::string_view run_id);

    /// The lock of the map (tests reach its poisoned mark through it).
    browser_proof::PoisonableLock<std::map<std::string, browser_proof::NativeRunHandle, std::less<>>>& runs() {
        return runs_;
    }

private:
    browser_proof::PoisonableLock<std::map<std::string, browser_proof::NativeRunHandle, std::less<>>> runs_;
};

/// A new, empty registry.
std::shared_ptr<NativeRunRegistry> new_native_run_registry();

}  // namespace ravel
