// The short-lived runs of the Claude Code CLI (--version, --help, auth
// status): started with null standard input and piped output in a process
// group of their own, registered in the process-ownership ledger right after
// the start, read under one deadline, killed and reaped (with a labelled log)
// when the deadline passes, released from the ledger after a normal exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/child_reaping.h"
#include "agents/process_registrar.h"
#include "process/ownership_record.h"
#include "process/subprocess.h"

namespace ravel::agents::claude_code {

/// The time limit of every CLI probe.
inline constexpr std::chrono::milliseconds kCliProbeLimit{5000};

/// The ledger operations of the probes: a registration bound to nothing, and
/// (inherited) the release after exit and the clean-up's operations.
class ProbeLedger : public ProcessRegistrar {
public:
    /// Records pid under kind; the ledger's message on failure.
    virtual std::expected<RegistrationPtr, std::string> register_process(std::uint32_t pid,
                                                                         pid_tracker::OwnedProcessKind kind) = 0;
};

/// The application's own ledger (pid_tracker of the application data directory).
class SystemProbeLedger final : public ProbeLedger {
public:
    std::expected<RegistrationPtr, std::string> register_process(std::uint32_t pid,
                                                                 pid_tracker::OwnedProcessKind kind) override;
    std::expected<RegistrationPtr, std::string> register_session_workspace(
        std::uint32_t pid, pid_tracker::OwnedProcessKind kind, std::string const& session_id,
        std::filesystem::path const& workspace) override;
    std::expected<std::unique_ptr<ShutdownPermit>, std::string> start_group_shutdown(
        pid_tracker::ProcessRegistration const& registration, std::chrono::milliseconds grace) override;
    std::expected<pid_tracker::ReleaseOutcome, std::string> complete_exit(
        pid_tracker::ProcessRegistration const& registration) override;
};

/// What the probes run against: the ledger and the reaping limits.
struct ProbeEnvironment {
    std::shared_ptr<ProbeLedger> ledger;
    ReapLimits reap;

    /// The application's ledger with the standard limits.
    static ProbeEnvironment system();
};

/// One probe run to make.
struct ProbeRequest {
    std::filesystem::path program;  ///< run as given (a bare name is looked up in PATH)
    std::vector<std::string> args;
    std::chrono::milliseconds limit = kCliProbeLimit;
    /// A read error ends the capture (else it keeps what was read and goes on).
    bool read_errors_fail = true;
    std::string timeout_label;  ///< clean-up label when the deadline passes
    std::string failure_label;  ///< clean-up label after a read or wait error
    /// Told the child's pid right after the start; answers its registration
    /// (null when it goes on unregistered).
    std::function<RegistrationPtr(std::optional<std::uint32_t> pid)> register_child;
    /// Releases the registration of a child that exited and was reaped.
    std::function<void(pid_tracker::ProcessRegistration const&)> release_after_exit;
};

/// How a probe run ended.
struct ProbeCapture {
    enum class Ending { Exited, TimedOut, SpawnFailed, Failed };
    Ending ending = Ending::Exited;
    ExitStatus status;        ///< Exited
    std::string stdout_text;  ///< as read (bytes)
    std::string stderr_text;
    std::string error;        ///< SpawnFailed and Failed: the operating system's message
};

/// Runs one probe; never fails otherwise than through its capture.
ProbeCapture run_cli_probe(ProbeRequest const& request, ProbeEnvironment const& env);

/// The version run of the CLI (--version) as a probe: its trimmed standard
/// output after a successful exit, else nothing. Registered under the kind of
/// the handshake probe.
std::optional<std::string> run_version_probe(std::filesystem::path const& program, ProbeEnvironment const& env,
                                             std::chrono::milliseconds limit = kCliProbeLimit);

}  // namespace ravel::agents::claude_code
