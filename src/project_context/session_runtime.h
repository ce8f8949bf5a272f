// The project-context runtime as sessions use it: binding a session to its
// project and workspace under a workspace lease, compiling the context packet
// of a prompt, and the bootstrap and delivery records. The project-context
// manager implements SessionRuntime and hands it out through
// ProjectContextHook::session_runtime(); without a runtime, prompts carry no
// project context and sessions start without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

/// "storage", "io", ..., "invalid_path", ... as outcome reasons name the class.
std::string_view error_class_text(ErrorClass error_class);

/// A project-context failure: its class and its display text (for example
/// "project context identity error: {}").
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
    std::optional<std::string> git_common_dir;  ///< canonical common git directory
    std::optional<std::string> git_top_level;   ///< canonical top level of the work tree
    bool is_git_repository = false;

    bool operator==(ProjectDescriptor const&) const = default;
};

/// The classification of a task.
enum class TaskType : std::uint8_t {
    Explain,
    Diagnose,
    Fix,
    Feature,
    Refactor,
    Test,
    Build,
    Release,
    Configuration,
    Documentation,
    Security,
    Data,
    Ui,
    Protocol,
    Mixed,
};
/// The risk of a task.
enum class RiskLevel : std::uint8_t { Low, Medium, High, Critical };
/// The numbers of one context compilation.
struct CompileMetrics {
    std::vector<std::string> sources;
    std::uint64_t latency_ms = 0;
    std::uint64_t candidate_count = 0;
    std::uint64_t selected_count = 0;
    std::uint64_t injected_chars = 0;
    std::uint64_t estimated_tokens = 0;
    std::uint64_t citation_count = 0;
    std::uint64_t index_generation = 0;
    std::uint64_t live_state_generation = 0;
    std::uint64_t stale_excluded = 0;
    std::uint64_t conflict_excluded = 0;
    RiskLevel risk = RiskLevel::Low;
    TaskType task_type = TaskType::Mixed;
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
    std::string status = "current";     ///< "current", "partial" or "stale"
    std::vector<std::string> sections;  ///< titles of the non-empty sections
    CompileMetrics metrics;
};
/// The compile had nothing to give ("disabled", "empty_task", "deadline", ...).
struct CompileAbstained {
    std::string reason;
    CompileMetrics metrics;
};
/// The compile failed.
struct CompileUnavailable {
    ErrorClass error_class = ErrorClass::Unknown;
    CompileMetrics metrics;
};
/// The outcome of compiling the packet of one prompt.
using CompileResult = std::variant<CompiledPacket, CompileAbstained, CompileUnavailable>;

struct TaskInput;

/// What the compile of one prompt is asked for: the session's scope and the
/// prompt as typed.
struct PromptCompileRequest {
    std::string session_id;
    std::string agent_name;
    std::string project_path;
    std::string workspace_path;
    std::optional<std::string> worktree_path;
    std::string prompt;
    /// The task already read from the prompt (an agent's query with its
    /// phase, paths and cited ids); when absent the prompt is read.
    std::shared_ptr<TaskInput const> task;
    /// Paths the session's current turn changed; retrieval looks at them.
    std::vector<std::string> touched_paths;
};

/// What activating a session for project context gave: its descriptor, and
/// whether a new workspace lease was taken for it (false when it reused one).
struct SessionActivation {
    ProjectDescriptor descriptor;
    bool lease_acquired = false;
};

/// A workspace's change epoch and whether it can be relied on.
struct WorkspaceEpoch {
    std::uint64_t epoch = 0;
    bool reliable = false;

    bool operator==(WorkspaceEpoch const&) const = default;
};

class VerificationCaptures;

/// The session-facing operations of the project-context manager. Every
/// operation is thread-safe, blocking, and never throws for a failure it can
/// report.
class SessionRuntime {
public:
    virtual ~SessionRuntime() = default;

    /// Keeps the application handle for the manager's own events when it
    /// holds none yet.
    virtual void remember_app_handle(CommandContext const& app) = 0;
    /// Whether project context is switched on (the cheap process-wide switch).
    virtual bool is_enabled() = 0;
    /// The current budget of the automatic project-context packet and of
    /// all automatic context of one prompt, both clamped.
    virtual std::uint32_t automatic_context_budget_chars() = 0;
    virtual std::uint32_t combined_context_budget_chars() = 0;

    /// Resolves the session's project and workspace, takes a workspace lease
    /// for it (or keeps the one it holds for the same workspace), binds it
    /// and starts the workspace's background work when project context is
    /// on. Errors: InvalidPath "empty session id" / "project path is empty",
    /// the identity error, Identity "session workspace changed while its
    /// lease was active" (the old lease is kept).
    virtual std::expected<SessionActivation, ProjectContextError> activate_session(
        std::string const& session_id, std::string const& project_path,
        std::optional<std::string> const& workspace_path) = 0;
    /// Unbinds the session: drops its binding, turn delta, bootstrap mark and
    /// packets, releases its lease; true when it held one.
    virtual bool release_session(std::string const& session_id) = 0;
    /// Drops the session's pending verification captures and recorded
    /// verification evidence.
    virtual void clear_verification_evidence(std::string const& session_id) = 0;

    /// Compiles the packet of one prompt within 150 ms; every early refusal
    /// is an abstention with its reason.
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
    /// Records activity inside the session's current turn; ignored for a
    /// blank id or while project context is disabled. The default keeps no
    /// turn accounting.
    virtual void note_turn_activity(std::string const& /*session_id*/) {}
    /// Tells the resource governor of workspace activity (the signals
    /// "prompt_dispatch" and "stream_chunk"), so background indexing backs
    /// off. The default has no governor to tell.
    virtual void note_activity_at(std::string_view /*signal*/, std::chrono::steady_clock::time_point /*at*/) {}

    /// The descriptor the session is bound to; none without a binding, and
    /// none without waiting while the binding table is busy.
    virtual std::optional<ProjectDescriptor> try_session_descriptor(std::string const& /*session_id*/) {
        return std::nullopt;
    }
    /// The workspace's change epoch; none for a workspace never seen.
    virtual std::optional<WorkspaceEpoch> workspace_change_epoch(std::string const& /*workspace_key*/) {
        return std::nullopt;
    }
    /// Records a turn event of the session ("read", "edit", "write",
    /// "fingerprint", "plan", "activity", "verification", "turn_complete",
    /// "turn_interrupted") with its values; whether it was recorded. The
    /// default records nothing.
    virtual bool note_session_turn_event(std::string const& /*session_id*/, std::string_view /*kind*/,
                                         std::vector<std::string> const& /*values*/,
                                         std::optional<std::string> const& /*value*/) {
        return false;
    }
    /// The pending verification captures and recorded verification evidence;
    /// null when none are kept.
    virtual VerificationCaptures* verification_captures() { return nullptr; }
};

}  // namespace ravel::project_context
