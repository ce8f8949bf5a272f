/*
 * Cancels a registered native run by stopping its child's process tree and process group. A
 * cancellation copies the run's handle out of the map, raises its cancel flag, then makes one
 * shutdown attempt under the ownership lock. The copy shares the flag and the ownership record
 * with the map's entry, so a confirmed shutdown is remembered for later calls. A failed attempt
 * leaves the entry registered and can be repeated.
 */
#include "browser_proof/native_run_registry.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ravel {

namespace browser_proof {

using pid_tracker::SignalOutcome;

// Three kinds count as confirmed: the signal was sent, the process had already exited, or the
// identity no longer matches. The other listed kinds each become an error text, and only Failed
// adds the outcome's own detail.
std::expected<void, std::string> confirm_native_force_outcome(SignalOutcome const& outcome) {
    switch (outcome.kind()) {
    case SignalOutcome::Kind::Sent:
    case SignalOutcome::Kind::AlreadyExited:
    case SignalOutcome::Kind::IdentityMismatch: return {};
    case SignalOutcome::Kind::IdentityUnavailable:
        return std::unexpected(std::string(
            "Native Playwright identity could not be verified; shutdown was not confirmed and can be retried."));
    case SignalOutcome::Kind::GroupSignalRefused:
        return std::unexpected(std::string("The native Playwright process group refused the shutdown signal; "
                                           "shutdown was not confirmed and can be retried."));
    case SignalOutcome::Kind::GracePeriodActive:
        return std::unexpected(std::string("Native Playwright shutdown is still in its grace period; force-stop was "
                                           "not confirmed and can be retried."));
    case SignalOutcome::Kind::PermitExpired:
        return std::unexpected(std::string("Native Playwright shutdown authority expired before force-stop was "
                                           "confirmed; cancellation can be retried."));
    case SignalOutcome::Kind::Failed:
        return std::unexpected(
            fmt::format("Failed to force-stop native Playwright; cancellation can be retried: {}", outcome.text()));
    }
    // Reached only when kind() holds a value outside the cases above, which then counts as not
    // confirmed.
    return std::unexpected(std::string("unknown signal outcome"));
}

namespace {

using ShutdownResult = std::expected<std::optional<std::uint32_t>, std::string>;

ShutdownResult shut_down_child(NativeChildOwnership& owned) {
    // A tree failure is kept here instead of returned at once, so that a registered group still
    // gets its own shutdown attempt below.
    std::optional<std::string> tree_error;
    if (owned.process_tree) {
        if (auto killed = owned.process_tree->terminate(); !killed)
            tree_error = fmt::format(
                "Failed to stop the complete native Playwright process tree; cancellation can be retried: {}",
                killed.error());
    } else if (owned.registration) {
        // A registration without a process tree makes the attempt fail even if the group shutdown
        // succeeds.
        tree_error = "Native Playwright process-tree authority is unavailable; cancellation can be retried.";
    }
    // Without a registration there is no group to signal. The tree result alone decides, and
    // success carries no pid.
    if (!owned.registration) {
        if (tree_error) return std::unexpected(*tree_error);
        return std::optional<std::uint32_t>{};
    }
    std::uint32_t const pid = owned.registration->pid();
    // A stored permit means an earlier attempt was confirmed, so the group is not signalled a
    // second time; the tree was still terminated again above.
    if (owned.shutdown_permit) {
        if (tree_error) return std::unexpected(*tree_error);
        return std::optional<std::uint32_t>(pid);
    }
    // The grace period is zero because the forced stop follows directly on the next step.
    auto permit = pid_tracker::start_group_shutdown(*owned.registration, std::chrono::nanoseconds(0));
    if (!permit) return std::unexpected(fmt::format("Failed to stop native Playwright: {}", permit.error().message()));
    auto forced = permit->force_if_needed();
    if (!forced) return std::unexpected(fmt::format("Failed to force-stop native Playwright: {}", forced.error().message()));
    if (auto confirmed = confirm_native_force_outcome(*forced); !confirmed) return std::unexpected(confirmed.error());
    // The tree error is looked at before the permit is stored. A failed tree therefore leaves
    // shutdown_permit empty, and the next attempt goes through the group shutdown again.
    if (tree_error) return std::unexpected(*tree_error);
    owned.shutdown_permit.emplace(std::move(*permit));
    return std::optional<std::uint32_t>(pid);
}

}  // namespace

std::expected<std::optional<std::uint32_t>, std::string> begin_native_child_shutdown(NativeRunHandle const& handle) {
    auto result = handle.ownership->with([](NativeChildOwnership& owned) { return shut_down_child(owned); });
    // The outer optional is empty only for a poisoned lock; the attempt's own error lies inside
    // the inner result.
    if (!result) return std::unexpected(std::string("Browser Proof child ownership is unavailable."));
    return std::move(*result);
}

}  // namespace browser_proof

void NativeRunRegistry::insert(std::string run_id, browser_proof::NativeRunHandle handle) {
    // An existing entry under the same id is replaced. The lambda returns a value because the lock
    // wraps its result in an optional, which cannot hold void.
    runs_.with([&](auto& runs) { return runs.insert_or_assign(std::move(run_id), std::move(handle)).second; });
}

std::expected<bool, std::string> NativeRunRegistry::cancel(std::string_view run_id) {
    // The registry lock is held only for the look-up; the shutdown runs on a copy.
    auto found = runs_.with([&](auto& runs) -> std::optional<browser_proof::NativeRunHandle> {
        auto it = runs.find(run_id);
        if (it == runs.end()) return std::nullopt;
        return it->second;
    });
    // Two layers are told apart: an empty outer optional is a poisoned lock, an empty inner one an
    // unknown run id.
    if (!found) return std::unexpected(std::string("Browser Proof run registry is unavailable."));
    if (!*found) return false;
    browser_proof::NativeRunHandle handle = std::move(**found);
    // The flag goes up before the shutdown and stays up if the shutdown fails.
    handle.cancel_requested->store(true, std::memory_order_seq_cst);
    auto stopped = browser_proof::begin_native_child_shutdown(handle);
    if (!stopped) return std::unexpected(stopped.error());
    spdlog::info("Cancelled Browser Proof native run {} (child pid: {})", run_id,
                 *stopped ? fmt::format("Some({})", **stopped) : std::string("None"));
    return true;
}

std::shared_ptr<NativeRunRegistry> new_native_run_registry() { return std::make_shared<NativeRunRegistry>(); }

}  // namespace ravel
