/*
 * Ends a gate's process group and clears its ownership, both in the ledger and in the shared
 * handle. Shutdown leaves a permit in the handle, and settlement takes that permit, finishes it,
 * deals with survivors and then empties the handle. process_mutex guards the handle but is not
 * held while settlement blocks, so a settling flag and a final comparison of the record cover the
 * gap. Helpers that never reached the handle are stopped directly by pid, and a separate step
 * supplies the worktree guard for the terminal phase.
 */
#include "orchestration/gates/command_gate_settlement.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "process/absence_proofs.h"
#include "process/process_probe.h"
#include "process/subprocess.h"
#include "worktree/worktree_roots.h"

namespace ravel::orchestration {

namespace {

using pid_tracker::ReleaseOutcome;
using pid_tracker::SignalOutcome;
constexpr auto kSettleWait = std::chrono::seconds(2);
constexpr auto kRecheck = std::chrono::milliseconds(10);

bool same_record(std::optional<pid_tracker::ProcessRegistration> const& a,
                 std::optional<pid_tracker::ProcessRegistration> const& b) {
    // Two absent records count as equal, and one absent record never matches a present one.
    if (!a || !b) return !a && !b;
    return a->record_id() == b->record_id() && a->pid() == b->pid();
}

}  // namespace

std::expected<void, std::string> confirm_command_gate_force_outcome_or_reprobe(SignalOutcome const& outcome) {
    switch (outcome.kind()) {
        case SignalOutcome::Kind::Sent:
        case SignalOutcome::Kind::AlreadyExited:
        case SignalOutcome::Kind::IdentityMismatch:
        case SignalOutcome::Kind::IdentityUnavailable:
        // These outcomes do not all mean that the group is gone. They are accepted because
        // settlement asks the ledger afterwards and sees StillRunning if anything survived.
        case SignalOutcome::Kind::GroupSignalRefused:
            return {};
        // Both callers start the shutdown with a grace period of zero, so an active one is treated
        // as an error.
        case SignalOutcome::Kind::GracePeriodActive:
            return std::unexpected(std::string("Command gate force-stop is unexpectedly still in its grace period"));
        case SignalOutcome::Kind::PermitExpired:
            return std::unexpected(std::string("Command gate force-stop authority expired before shutdown"));
        case SignalOutcome::Kind::Failed:
            break;
    }
    return std::unexpected(fmt::format("Command gate process-group shutdown failed: {}", outcome.text()));
}

std::expected<std::optional<std::uint32_t>, std::string> begin_command_gate_shutdown(
    CommandGateRunHandle const& handle) {
    // Held for the whole call, so two threads cannot both start a shutdown of the same gate.
    std::lock_guard lock(handle->process_mutex);
    CommandGateProcessOwnership& own = handle->process;
    if (!own.pid) return std::optional<std::uint32_t>();
    // During settlement the permit has been moved out of the handle, so the settling flag is what
    // stops a second shutdown from starting.
    if (own.shutdown_permit || own.settling || !own.registration) return own.pid;
    auto permit = pid_tracker::start_group_shutdown(*own.registration, std::chrono::nanoseconds(0));
    if (!permit)
        return std::unexpected(fmt::format("Cannot begin command gate group shutdown: {}", permit.error().message()));
    auto forced = permit->force_if_needed();
    if (!forced)
        return std::unexpected(fmt::format("Cannot force-stop command gate group: {}", forced.error().message()));
    if (auto ok = confirm_command_gate_force_outcome_or_reprobe(*forced); !ok) return std::unexpected(ok.error());
    // Stored only after the forced stop was accepted. After an error the handle has no permit, and
    // a later call starts over.
    own.shutdown_permit.emplace(std::move(*permit));
    return own.pid;
}

namespace {

std::expected<void, std::string> settle_command_gate_process_inner(CommandGateRunHandle const& handle) {
    std::optional<std::uint32_t> noted_pid;
    std::optional<pid_tracker::ProcessRegistration> registration;
    std::optional<pid_tracker::GroupShutdownPermit> permit;
    {
        // Copies what is needed and lets go of the lock, since the steps below can block for
        // seconds.
        std::lock_guard lock(handle->process_mutex);
        noted_pid = handle->process.pid;
        registration = handle->process.registration;
        permit = std::move(handle->process.shutdown_permit);
        // A moved-from optional still counts as engaged, so it has to be reset for later callers
        // to see that no permit is left.
        handle->process.shutdown_permit.reset();
    }
    if (registration) {
        // A permit from an earlier shutdown is finished. Without one, as after a normal exit, the
        // ledger is simply asked to complete the exit.
        auto released = permit ? std::move(*permit).finish() : pid_tracker::complete_exit(*registration);
        if (!released)
            return std::unexpected(fmt::format("Cannot settle command gate ownership: {}", released.error().message()));
        ReleaseOutcome outcome = *released;
        // Descendants can outlive the helper. They get one more forced shutdown with a fresh
        // permit, and only then does the timed wait begin.
        if (outcome == ReleaseOutcome::StillRunning) {
            auto again = pid_tracker::start_group_shutdown(*registration, std::chrono::nanoseconds(0));
            if (!again)
                return std::unexpected(
                    fmt::format("Cannot stop surviving command gate descendants: {}", again.error().message()));
            auto forced = again->force_if_needed();
            if (!forced)
                return std::unexpected(
                    fmt::format("Cannot force-stop command gate descendants: {}", forced.error().message()));
            if (auto ok = confirm_command_gate_force_outcome_or_reprobe(*forced); !ok) return std::unexpected(ok.error());
            auto finished = std::move(*again).finish();
            if (!finished)
                return std::unexpected(
                    fmt::format("Cannot settle stopped command gate descendants: {}", finished.error().message()));
            outcome = *finished;
        }
        // The 2 s start after the second shutdown, with a recheck every 10 ms. If the group
        // outlasts them, the function returns before the handle is cleared, so the ownership stays
        // published.
        auto const deadline = std::chrono::steady_clock::now() + kSettleWait;
        while (outcome == ReleaseOutcome::StillRunning) {
            if (std::chrono::steady_clock::now() >= deadline)
                return std::unexpected(
                    fmt::format("Command gate group {} is still running after shutdown", registration->pid()));
            std::this_thread::sleep_for(kRecheck);
            auto recheck = pid_tracker::complete_exit(*registration);
            if (!recheck)
                return std::unexpected(
                    fmt::format("Cannot recheck command gate ownership: {}", recheck.error().message()));
            outcome = *recheck;
        }
    }
    std::lock_guard lock(handle->process_mutex);
    CommandGateProcessOwnership& own = handle->process;
    // Nothing is published, either from the beginning or because it was cleared meanwhile, so
    // there is nothing to undo.
    if (!own.pid) return {};
    // Clears the handle only if it still holds the record settled above, so that a different
    // ownership published in between is not erased.
    if (own.pid == noted_pid && same_record(own.registration, registration)) {
        own.registration.reset();
        own.shutdown_permit.reset();
        own.pid.reset();
        return {};
    }
    return std::unexpected(std::string("Command gate process ownership changed during exact settlement"));
}

}  // namespace

std::expected<void, std::string> settle_command_gate_process(CommandGateRunHandle const& handle) {
    {
        std::lock_guard lock(handle->process_mutex);
        // Set in its own short lock scope because the inner function locks the same mutex itself.
        // It is cleared again after success and failure alike.
        handle->process.settling = true;
    }
    auto settled = settle_command_gate_process_inner(handle);
    std::lock_guard lock(handle->process_mutex);
    handle->process.settling = false;
    return settled;
}

std::expected<void, std::string> stop_owned_command_gate_child(Child& child, CommandGateRunHandle const& handle,
                                                               std::uint32_t pid) {
    // An error here does not stop the sequence: the kill, the reap and the settlement are still
    // attempted. Errors are then reported in the order shutdown, reap, settlement.
    auto begun = begin_command_gate_shutdown(handle);
    child.signal(SIGKILL);
    std::optional<std::string> reap_error;
    if (!child.reaped()) {
        auto waited = child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kSettleWait));
        if (!waited)
            reap_error = fmt::format("Cannot reap command gate PID {}: {}", pid, waited.error().message());
        else if (!*waited)
            reap_error = fmt::format("Command gate PID {} did not reap after shutdown", pid);
    }
    auto settled = settle_command_gate_process(handle);
    if (!begun) return std::unexpected(begun.error());
    if (reap_error) return std::unexpected(*reap_error);
    return settled;
}

void force_stop_unowned_command_gate(Child& child, std::uint32_t pid) {
    // Until the child is reaped its pid cannot be reused, so the tree kill is limited to that
    // case.
    if (!child.reaped()) {
        pid_tracker::force_kill_devserver_tree(
            {pid, proc::birth_identity(static_cast<pid_t>(pid)).value_or(std::string())});
    }
    child.signal(SIGKILL);
    // The wait is bounded at 2 s and its outcome is dropped, so callers get no sign of whether the
    // helper was reaped.
    if (!child.reaped()) (void)child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kSettleWait));
}

std::expected<void, std::string> prove_command_gate_process_absent(std::string const& execution_id) {
    if (auto proof = pid_tracker::prove_orchestration_command_gate_process_absent(execution_id); !proof)
        return std::unexpected(
            fmt::format("Command gate exact process absence is not proven: {}", proof.error().message()));
    return {};
}

// Makes the same ledger call as prove_command_gate_process_absent and differs only in the error
// text.
std::expected<void, std::string> live_command_gate_process_absence_proof(std::string const& execution_id) {
    if (auto proof = pid_tracker::prove_orchestration_command_gate_process_absent(execution_id); !proof)
        return std::unexpected(fmt::format("command-gate process absence is not proven: {}", proof.error().message()));
    return {};
}

std::expected<void, std::string> acquire_command_gate_terminal_lifecycle_guard(
    CommandGateSpawnAuthority* authority, std::unique_ptr<worktree::WorktreeLifecycleGuard>* slot) {
    // A slot that is already filled is left alone, so repeated calls are harmless. Without a slot
    // or an authority there is nothing to acquire, and that counts as success.
    if (!slot || *slot || !authority) return {};
    // execute_reserved_command_gate drops this guard before its terminal phase, so its calls go on
    // to the fresh acquisition below.
    if (authority->lifecycle) {
        *slot = std::move(authority->lifecycle);
        return {};
    }
    // Without state no guard can be acquired, so success does not prove that the slot is filled.
    if (!authority->state) return {};
    auto guard = worktree::acquire_worktree_lifecycle_guard(*authority->state);
    if (!guard) return std::unexpected(guard.error());
    *slot = std::make_unique<worktree::WorktreeLifecycleGuard>(std::move(*guard));
    return {};
}

}  // namespace ravel::orchestration
