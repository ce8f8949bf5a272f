// What agent child registration and reaping need of the process-ownership
// ledger and of contained spawning, as small interfaces: registering a child
// before use, the verified group shutdown, the release of an exited target,
// and the forced kill of a contained process tree. The ledger's own types
// (kinds, registrations, outcomes) pass through unchanged; ledger_registrar.h
// implements the interfaces over the real ledger, tests over fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "process/group_shutdown.h"

namespace ravel::agents {

/// A registration shared by the tasks that may settle it.
using RegistrationPtr = std::shared_ptr<pid_tracker::ProcessRegistration const>;

/// The claim on one record, held from the TERM stage until finished;
/// destroying it unfinished releases the claim and keeps the record.
class ShutdownPermit {
public:
    virtual ~ShutdownPermit() = default;
    /// The outcome of the TERM stage.
    virtual pid_tracker::SignalOutcome term_outcome() const = 0;
    /// The KILL stage (sends nothing when it is no longer needed).
    virtual std::expected<pid_tracker::SignalOutcome, std::string> force_if_needed() = 0;
    /// Removes the record once the group is proven gone; consumes the permit.
    virtual std::expected<pid_tracker::ReleaseOutcome, std::string> finish() && = 0;
};

/// The ledger operations child reaping uses. Errors are the ledger's messages.
/// All are synchronous and may block briefly (file locks, probes).
class ProcessRegistrar {
public:
    virtual ~ProcessRegistrar() = default;
    /// Records a freshly spawned child with its session and workspace.
    virtual std::expected<RegistrationPtr, std::string> register_session_workspace(
        std::uint32_t pid, pid_tracker::OwnedProcessKind kind, std::string const& session_id,
        std::filesystem::path const& workspace) = 0;
    /// Records a freshly spawned child bound to a workspace only (no session).
    virtual std::expected<RegistrationPtr, std::string> register_workspace(std::uint32_t pid,
                                                                           pid_tracker::OwnedProcessKind kind,
                                                                           std::filesystem::path const& workspace) {
        return std::unexpected(std::string("this ledger records no workspace-bound processes"));
    }
    /// Sends TERM to the verified group and returns the permit (group kinds only).
    virtual std::expected<std::unique_ptr<ShutdownPermit>, std::string> start_group_shutdown(
        pid_tracker::ProcessRegistration const& registration, std::chrono::milliseconds grace) = 0;
    /// Releases the record of a target that has exited on its own.
    virtual std::expected<pid_tracker::ReleaseOutcome, std::string> complete_exit(
        pid_tracker::ProcessRegistration const& registration) = 0;
};

/// The process group of a contained child.
class ContainedProcessTree {
public:
    virtual ~ContainedProcessTree() = default;
    /// Kills the whole group at once (no TERM stage, no identity check); an
    /// error text when that could not be done.
    virtual std::expected<void, std::string> terminate() const = 0;
};

}  // namespace ravel::agents
