// Registration and reaping of agent child processes: every child is
// registered before use (or killed and reaped at once), and ended, reaped and
// settled so that no record is released while its processes may still run.
// Every operation answers true when the child is reaped and its registration
// settled, false when something was not proven (the record then stays in the
// ledger for a later settlement).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/locked.h"
#include "agents/process_registrar.h"
#include "process/subprocess.h"

namespace ravel {
class TaskPool;
}

namespace ravel::agents {

/// A child shared between tasks; whichever task takes it out reaps it.
using ChildSlot = AsyncLocked<std::optional<Child>>;

/// The fixed waits of reaping.
struct ReapLimits {
    std::chrono::milliseconds direct_child_wait{5000};   ///< for a killed direct child
    std::chrono::milliseconds term_grace{500};           ///< given to the ledger's TERM stage
    std::chrono::milliseconds term_to_kill_pause{500};   ///< between TERM and KILL
    std::chrono::milliseconds leader_wait{5000};         ///< for the group leader after KILL
    std::chrono::milliseconds recheck_window{2000};      ///< for a group still present after finishing
    std::chrono::milliseconds recheck_pause{20};
};

/// The handle of a clean-up that runs on a task of its own. Dropping it
/// without finish() leaves the task running to its end.
class DetachedChildReap {
public:
    DetachedChildReap(std::string label, std::future<bool> task, std::uint32_t pid)
        : label_(std::move(label)), task_(std::move(task)), pid_(pid) {}

    std::string const& label() const { return label_; }
    std::uint32_t pid() const { return pid_; }
    /// Waits for the task: its answer, or false (logged) when it failed or
    /// was dropped without running.
    bool finish() &&;

private:
    std::string label_;
    std::future<bool> task_;
    std::uint32_t pid_;
};

/// Registers, terminates and reaps children against one ledger. Log lines
/// begin with the caller's label in brackets.
class ChildReaper {
public:
    explicit ChildReaper(std::shared_ptr<ProcessRegistrar> ledger, ReapLimits limits = {})
        : ledger_(std::move(ledger)), limits_(limits) {}

    /// Registers a freshly spawned child; when that fails the child (its whole
    /// group for a group kind) is killed and reaped before the error returns.
    std::expected<RegistrationPtr, std::string> register_spawned_session_child(
        Child& child, pid_tracker::OwnedProcessKind kind, std::string const& session_id,
        std::filesystem::path const& workspace, std::string_view label) const;

    /// The same for a child bound to a workspace only (language servers).
    std::expected<RegistrationPtr, std::string> register_spawned_workspace_child(
        Child& child, pid_tracker::OwnedProcessKind kind, std::filesystem::path const& workspace,
        std::string_view label) const;

    /// SIGKILL to the direct child, then a bounded wait for it.
    bool terminate_and_reap_child(Child& child, std::string_view label) const;

    /// The verified group shutdown (TERM, grace, KILL, proof of absence)
    /// around the reaping of the group leader (child may be null).
    bool shutdown_and_reap_owned_group(std::string_view label, Child* child,
                                       pid_tracker::ProcessRegistration const& registration) const;

    /// The group shutdown for a group registration, else kill, reap and release.
    bool cleanup_spawned_child(Child& child, std::string_view label,
                               pid_tracker::ProcessRegistration const* registration) const;

    /// Kills the whole contained tree first, then cleans up.
    bool cleanup_contained_spawned_child(Child& child, pid_tracker::ProcessRegistration const& registration,
                                         ContainedProcessTree const& tree, std::string_view label) const;

    /// Reaps a child kept in a shared slot, or only settles the registration
    /// when another task has already taken the child.
    bool reap_child(ChildSlot& slot, std::string_view label,
                    pid_tracker::ProcessRegistration const& registration) const;
    /// Reaps a slot's child and leaves its registration in the ledger.
    void reap_child_retaining_registration(ChildSlot& slot, std::string_view label) const;
    /// Settles a registration whose direct child was reaped elsewhere.
    bool settle_reaped_process_registration(pid_tracker::ProcessRegistration const& registration,
                                            std::string_view label) const;

    /// Runs the contained clean-up of a slot on a pool task of its own, so it
    /// finishes even when the caller cannot wait for it or is cancelled.
    DetachedChildReap start_detached_contained_child_reap(TaskPool& pool, std::shared_ptr<ChildSlot> slot,
                                                          RegistrationPtr registration,
                                                          std::shared_ptr<ContainedProcessTree const> tree,
                                                          std::string label) const;

    ReapLimits const& limits() const { return limits_; }

private:
    std::expected<RegistrationPtr, std::string> register_spawned_child(
        Child& child, pid_tracker::OwnedProcessKind kind, std::string_view label,
        std::function<std::expected<RegistrationPtr, std::string>(std::uint32_t pid)> const& record) const;
    bool wait_for_exit(Child& child, std::chrono::milliseconds limit, std::string_view label,
                       std::string_view what) const;

    std::shared_ptr<ProcessRegistrar> ledger_;
    ReapLimits limits_;
};

/// A duration as diagnostics print it: "5s", "500ms", "1.5s".
std::string duration_debug_text(std::chrono::milliseconds d);

}  // namespace ravel::agents
