// What agent child registration and reaping need of the process-ownership
// ledger and of contained spawning, as small interfaces: registering a child
// before use, the verified group shutdown, the release of an exited target,
// and the forced kill of a contained process tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ravel::agents {

/// The ledger's process kinds, in its value order. Eleven are group kinds:
/// their registered child leads its own process group and is ended as a group.
enum class OwnedProcessKind : std::uint8_t {
    ClaudeSession,
    ClaudeHandshakeProbe,
    ClaudeAuthProbe,
    CodexSession,
    CodexAuthProbe,
    OpenCodeOrchestration,
    OpenCodeSession,
    GrokSession,
    IntegratedTerminalGroup,
    DevServerGroup,
    BrowserProofPlaywrightGroup,
    BuildProcess,
    BuildProcessGroup,
    LanguageServer,
    LanguageServerGroup,
    OneshotCommandGroup,
    OrchestrationCommandGateGroup,
};

/// True for the group kinds (the bit set 0x1D7C9 over the kind values).
bool is_group_kind(OwnedProcessKind kind);

/// The outcome of one signalling step of a verified group shutdown.
struct SignalOutcome {
    enum class Kind {
        Sent,
        AlreadyExited,
        IdentityMismatch,
        IdentityUnavailable,
        GroupSignalRefused,
        GracePeriodActive,
        PermitExpired,
        Failed,
    };
    Kind kind = Kind::Sent;
    std::string failure;  ///< the operating system's message, for Failed

    /// The diagnostic form: the variant name, and for Failed the name with
    /// the quoted text in parentheses.
    std::string debug_text() const;
};

/// The outcome of releasing a record.
enum class ReleaseOutcome { Removed, AlreadyAbsent, StillRunning };

/// One registration of the ledger: the registered pid and its kind.
class LedgerRegistration {
public:
    virtual ~LedgerRegistration() = default;
    virtual std::uint32_t pid() const = 0;
    virtual OwnedProcessKind kind() const = 0;
};

using RegistrationPtr = std::shared_ptr<LedgerRegistration const>;

/// The claim on one record, held from the TERM stage until finished;
/// destroying it unfinished releases the claim and keeps the record.
class ShutdownPermit {
public:
    virtual ~ShutdownPermit() = default;
    /// The outcome of the TERM stage.
    virtual SignalOutcome term_outcome() const = 0;
    /// The KILL stage (sends nothing when it is no longer needed).
    virtual std::expected<SignalOutcome, std::string> force_if_needed() = 0;
    /// Removes the record once the group is proven gone; consumes the permit.
    virtual std::expected<ReleaseOutcome, std::string> finish() && = 0;
};

/// The ledger operations child reaping uses. Errors are the ledger's messages.
/// All are synchronous and may block briefly (file locks, probes).
class ProcessRegistrar {
public:
    virtual ~ProcessRegistrar() = default;
    /// Records a freshly spawned child with its session and workspace.
    virtual std::expected<RegistrationPtr, std::string> register_session_workspace(
        std::uint32_t pid, OwnedProcessKind kind, std::string const& session_id,
        std::filesystem::path const& workspace) = 0;
    /// Sends TERM to the verified group and returns the permit (group kinds only).
    virtual std::expected<std::unique_ptr<ShutdownPermit>, std::string> start_group_shutdown(
        LedgerRegistration const& registration, std::chrono::milliseconds grace) = 0;
    /// Releases the record of a target that has exited on its own.
    virtual std::expected<ReleaseOutcome, std::string> complete_exit(LedgerRegistration const& registration) = 0;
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
