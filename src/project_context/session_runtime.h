// The project-context runtime as sessions use it: binding a session to its
// project and workspace under a workspace lease, compiling the context packet
// of a prompt, and the bootstrap and delivery records. The project-context
// manager implements SessionRuntime and hands it out through
// ProjectContextHook::session_runtime(); without a runtime, prompts carry no
// project context and sessions start without it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "runtime/locked.h"

namespace ravel {
struct CommandContext;
}

namespace ravel::project_context {

/// The class of a project-context failure.
enum class ErrorClass : std::uint8_t {
    Storage,
    Io,
    Identity,
    Provider,
    Cancelled,
    Timeout,
    Corrupt,
    Disabled,
    InvalidPath,
    Serialization,
    Panic,
    Unknown,
};

/// "Storage", "Io", ..., "InvalidPath", ... as logs print the class.
std::string_view error_class_debug_name(ErrorClass error_class);

/// A project-context failure: its class and its text.
struct ProjectContextError {
    ErrorClass error_class = ErrorClass::Unknown;
    std::string message;
};

/// A project and the workspace inside it, as project context keys them.
struct ProjectDescriptor {
    std::string project_key;    ///< SHA-256 hex
    std::string workspace_key;  ///< SHA-256 hex
    std::string project_path;
    std::string workspace_path;
    std::optional<std::string> branch;
    std::optional<std::string> head;
    bool is_git_repository = false;
};

/// One cited fact of a compiled packet.
struct Citation {
    std::string id;
    std::optional<std::string> path;
    std::optional<std::string> revision;
    std::optional<std::uint64_t> line;
    std::optional<std::string> symbol;

    bool operator==(Citation const&) const = default;
};

/// A compiled context packet.
struct CompiledPacket {
    std::string text;
    std::vector<Citation> citations;
};
/// The compile had nothing to give ("disabled", "empty_task", "deadline", ...).
struct CompileAbstained {
    std::string reason;
};
/// The compile failed.
struct CompileUnavailable {
    ErrorClass error_class = ErrorClass::Unknown;
};
/// The outcome of compiling the packet of one prompt.
using CompileResult = std::variant<CompiledPacket, CompileAbstained, CompileUnavailable>;

/// What the compile of one prompt is asked for: the session's scope and the
/// prompt as typed.
struct PromptCompileRequest {
    std::string session_id;
    std::string agent_name;
    std::string project_path;
    std::string workspace_path;
    std::optional<std::string> worktree_path;
    std::string prompt;
};

/// A workspace lease of a session: held while the entry holding it lives.
using WorkspaceLease = std::shared_ptr<void>;

/// One entry of the session-lease table.
struct SessionLease {
    ProjectDescriptor descriptor;
    WorkspaceLease lease;
};

/// Session id → its descriptor and lease.
using SessionLeaseTable = std::unordered_map<std::string, SessionLease>;

/// The session-facing operations of the project-context manager. Every
/// operation is thread-safe, blocking, and never throws for a failure it can
/// report (the callers treat an escaping exception as a failed step).
class SessionRuntime {
public:
    virtual ~SessionRuntime() = default;

    /// Keeps the application handle for the manager's own events when it
    /// holds none yet.
    virtual void remember_app_handle(CommandContext const& app) = 0;
    /// Whether project context is switched on in the current configuration.
    virtual bool is_enabled() = 0;
    /// Whether the manager is shutting down.
    virtual bool is_shutting_down() = 0;
    /// The descriptor of a project and workspace (the workspace defaults to
    /// the project), or the failure with its class.
    virtual std::expected<ProjectDescriptor, ProjectContextError> describe(
        std::string const& project_path, std::optional<std::string> const& workspace_path) = 0;
    /// The session-lease table behind its mutex (held only for one lookup and
    /// insert).
    virtual PlainLocked<SessionLeaseTable>& session_leases() = 0;
    /// Takes a workspace lease on the descriptor's project and workspace for
    /// the session (a live lease gains a holder).
    virtual WorkspaceLease acquire_lease(ProjectDescriptor const& descriptor, std::string const& session_id) = 0;
    /// Binds the session to the descriptor (blank ids are ignored).
    virtual void bind_session(std::string const& session_id, ProjectDescriptor const& descriptor) = 0;
    /// Starts the workspace's background worker when it is not running.
    virtual void ensure_worker(ProjectDescriptor const& descriptor) = 0;
    /// Unbinds the session: drops its binding, releases its lease.
    virtual void release_session(std::string const& session_id) = 0;
    /// Drops the session's verification captures and evidence.
    virtual void clear_verification_evidence(std::string const& session_id) = 0;

    /// Compiles the packet of one prompt within the manager's own deadline;
    /// every early refusal is an abstention with its reason.
    virtual CompileResult compile_for_prompt(PromptCompileRequest const& request) = 0;
    /// Whether the session already received the project-context bootstrap.
    virtual bool bootstrap_was_delivered(std::string const& session_id) = 0;
    /// Records that the session received the bootstrap.
    virtual void mark_bootstrap_delivered(std::string const& session_id) = 0;
    /// Notes the "citation" turn event of a session with the cited ids.
    virtual void note_citation_turn_event(std::string const& session_id, std::vector<std::string> const& ids) = 0;
    /// Records a packet injected automatically into a prompt; its own failure
    /// is logged there.
    virtual void record_automatic_delivery(std::string const& session_id, std::vector<Citation> const& citations,
                                           std::uint64_t injected_chars) = 0;
};

}  // namespace ravel::project_context
