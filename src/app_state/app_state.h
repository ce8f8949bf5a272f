// AppState: the one application-wide state object of the process. Every
// subsystem reads and writes its fields directly, each under the field's own
// lock; the state itself has little behaviour (construction, the start-up
// recovery wait, Team worker bindings and the orchestration effect fence).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/agent_interfaces.h"
#include "app_state/pending_verifications.h"
#include "app_state/session_info.h"
#include "app_state/startup_recovery.h"
#include "json/json.h"
#include "remote/remote_host.h"
#include "runtime/fair_rw_lock.h"
#include "runtime/handoff_mutex.h"
#include "runtime/keyed_mutexes.h"
#include "runtime/locked.h"
#include "settings/project_context_hook.h"

namespace ravel {

class Database;

// State objects owned by other subsystems. Each field that holds one starts
// empty here; the owning subsystem's constructor fills it.
class ApprovalServerState;
class TempDirectory;
struct OpenRouterModelResult;
class HarvestWatcher;
class McpBridge;
class NativeRunRegistry;
namespace orchestration {
class CommandGateRegistry;
}
class OrchestrationAgentSessionRegistry;
struct BuildRun;
namespace providers {
class HttpAbort;
}

/// Where agent events reach running review gates: hands an event to the gate
/// subscribed to its session.
class ReviewGateEventRegistry {
public:
    virtual ~ReviewGateEventRegistry() = default;
    /// True when a gate is subscribed to session_id (the event is then its,
    /// also when the gate has stopped listening); false when none is.
    virtual bool publish(std::string const& session_id, Json event) = 0;
    /// Whether a gate holds an event subscription bound to exactly this
    /// session id (no normalisation), or "Review event registry is
    /// unavailable" when the registry cannot be read. The default cannot
    /// tell and refuses.
    virtual std::expected<bool, std::string> is_active(std::string const& session_id);
};

/// "Review event registry is unavailable".
inline constexpr std::string_view kReviewEventRegistryUnavailable = "Review event registry is unavailable";

/// The kind of a control request still awaiting the agent's response.
struct ControlRequestKind {
    enum class Type { Interrupt, SetModel, Initialize, SetPermissionMode };
    Type type = Type::Interrupt;
    std::string value;  ///< the model or the mode, for SetModel and SetPermissionMode

    static ControlRequestKind interrupt() { return {Type::Interrupt, {}}; }
    static ControlRequestKind set_model(std::string model) { return {Type::SetModel, std::move(model)}; }
    static ControlRequestKind initialize() { return {Type::Initialize, {}}; }
    static ControlRequestKind set_permission_mode(std::string mode) {
        return {Type::SetPermissionMode, std::move(mode)};
    }
};

/// A control request sent to a session's agent.
struct PendingControlRequest {
    std::string session_id;
    ControlRequestKind kind;
};

/// An agent process retained for teardown under a recovery authority token.
struct RecoveryProcess {
    std::string session_id;
    std::unique_ptr<agents::AgentProcessHandle> handle;
};

/// The answer a permission-mode change waits for: success or an error text.
using ModeAck = std::promise<std::expected<void, std::string>>;

/// The last fetched OpenRouter model list.
struct OpenRouterModelsCache {
    std::chrono::steady_clock::time_point fetched_at;
    std::shared_ptr<std::vector<OpenRouterModelResult> const> models;
};

/// The latest published Claude Code version.
struct ClaudeVersionCache {
    std::string version;
    std::chrono::steady_clock::time_point fetched_at;
};

/// A cached value fetched at fetched_at may be reused at now while it is
/// younger than max_age.
bool cache_is_fresh(std::chrono::steady_clock::time_point fetched_at, std::chrono::steady_clock::time_point now,
                    std::chrono::seconds max_age);

/// After a did-wake notification the wake health check does not escalate a
/// missed pong for this long (measured from field 30).
inline constexpr std::chrono::seconds kPostWakeGrace{44};

inline constexpr std::chrono::seconds kOpenRouterModelsMaxAge{900};
inline constexpr std::chrono::seconds kClaudeLatestVersionMaxAge{21'600};

template <class V>
using SessionMap = std::unordered_map<std::string, V>;

/// The application-wide state. Fields are declared, built and destroyed in
/// this order. "Async" fields may be held across waits; plain-mutex and
/// read-write fields only for one map operation.
class AppState {
public:
    /// Builds every field empty around the opened database, with a new
    /// project-context manager and remote host. Cannot fail.
    explicit AppState(std::shared_ptr<Database> database);
    ~AppState();
    AppState(AppState const&) = delete;
    AppState& operator=(AppState const&) = delete;

    // Every session held in memory.
    AsyncLocked<SessionMap<SessionInfo>> sessions;
    // The live agent of each running session (the session lock).
    AsyncLocked<SessionMap<std::unique_ptr<agents::AgentProcessHandle>>> process_handles;
    // Agents no longer published as live, retained for teardown, by
    //    recovery authority token.
    PlainLocked<std::unordered_map<std::string, RecoveryProcess>> recovery_processes;
    // Sessions with a lifecycle transition in progress.
    PlainLocked<std::unordered_set<std::string>> lifecycle_claims;
    // The in-process half of the worktree lifecycle lock.
    std::shared_ptr<HandoffMutex> worktree_lifecycle_lock;
    // Set once the front end reports its start-up session recovery done
    //      (frontend_ready), with the wake-up of the tasks waiting for it.
    std::shared_ptr<StartupRecovery> startup_session_recovery;
    // One message lock per session, created on first request.
    KeyedMutexes session_message_locks;
    // One lock per changelog capture key, created on first request.
    KeyedMutexes changelog_capture_locks;
    // A validated user-chosen Claude Code executable.
    AsyncLocked<std::optional<std::string>> claude_binary_override;
    // The storage handle.
    std::shared_ptr<Database> db;
    // Which Team run a worker session acts for.
    RwLocked<SessionMap<std::string>> team_worker_bindings;
    // The agent CLI's own session id of each session.
    AsyncLocked<SessionMap<std::string>> cli_session_ids;
    // The approval server's pending requests and per-session prompts.
    std::shared_ptr<ApprovalServerState> approval_state;
    // The side-file directory of each hidden session (deleted with its entry).
    AsyncLocked<SessionMap<std::shared_ptr<TempDirectory>>> dederevoro_sidecars;
    // The working directory of each live hidden session.
    AsyncLocked<SessionMap<std::filesystem::path>> hidden_session_workspaces;
    // The approval server's loopback port once it listens.
    AsyncLocked<std::optional<std::uint16_t>> approval_server_port;
    // The trace receiver's loopback port once it listens.
    AsyncLocked<std::optional<std::uint16_t>> telemetry_receiver_port;
    // The permission mode of each live session.
    AsyncLocked<SessionMap<agents::SessionMode>> session_modes;
    // For a session whose agent switched its own mode: the mode recorded
    //     before its first such switch (none: no mode). Taken only while
    //     session_modes is held (app_state/agent_mode_switch.h).
    AsyncLocked<SessionMap<std::optional<agents::SessionMode>>> modes_before_agent_switch;
    // Whether Codex multi-agent mode is on, per live Codex session.
    AsyncLocked<SessionMap<bool>> codex_multi_agent;
    // The Codex service tier chosen per live session.
    AsyncLocked<SessionMap<std::optional<std::string>>> codex_service_tiers;
    // Control requests awaiting their response, by request id.
    AsyncLocked<std::unordered_map<std::string, PendingControlRequest>> pending_control_requests;
    // Waiters of permission-mode changes, by request id.
    AsyncLocked<std::unordered_map<std::string, ModeAck>> pending_mode_acks;
    // The cancel switch of each assistant's running direct chat; raising it
    //     wakes the chat's waiting transfer.
    AsyncLocked<std::unordered_map<std::string, std::shared_ptr<providers::HttpAbort>>> assistant_chat_cancels;
    // The last fetched OpenRouter model list (reused while younger than 900 s).
    AsyncLocked<std::optional<OpenRouterModelsCache>> openrouter_models_cache;
    // The latest Claude Code version (reused while younger than 6 hours).
    AsyncLocked<std::optional<ClaudeVersionCache>> claude_latest_version_cache;
    // Wake pongs received from the front end.
    std::shared_ptr<std::atomic<std::uint64_t>> wake_pong_counter;
    // Set when the wake recovery had to reload the web view.
    std::shared_ptr<std::atomic<bool>> wake_recovery_reload;
    // True between the system's will-sleep and did-wake notifications.
    std::shared_ptr<std::atomic<bool>> system_asleep;
    // The last did-wake time in Unix seconds (0 = none yet); the wake
    //     health check grants kPostWakeGrace after it.
    std::shared_ptr<std::atomic<std::int64_t>> last_wake_epoch_secs;
    // The recall commit harvester of each project.
    AsyncLocked<std::unordered_map<std::string, std::shared_ptr<HarvestWatcher>>> harvest_watchers;
    // The project-context runtime: what settings writes tell it.
    std::shared_ptr<ProjectContextHook> project_context_manager;
    // The project-context MCP bridge once it has started (null: none).
    AsyncLocked<std::shared_ptr<McpBridge>> mcp_bridge;
    // Browser-proof runs executing natively.
    std::shared_ptr<NativeRunRegistry> native_browser_proof_runs;
    // Running orchestration command gates.
    std::shared_ptr<orchestration::CommandGateRegistry> command_gate_runs;
    // The event sinks of running review gates.
    std::shared_ptr<ReviewGateEventRegistry> review_gate_sinks;
    // Agent sessions owned by orchestration runs.
    std::shared_ptr<OrchestrationAgentSessionRegistry> orchestration_agent_sessions;
    // Orchestration runs with a lifecycle transition in progress.
    PlainLocked<std::unordered_set<std::string>> orchestration_run_lifecycle_claims;
    // The per-run effect fences (see orchestration_effect_lifecycle_fence).
    PlainLocked<std::unordered_map<std::string, std::weak_ptr<FairRwLock>>> orchestration_effect_fences;
    // Project build and run processes.
    PlainLocked<std::unordered_map<std::string, std::shared_ptr<BuildRun>>> build_runs;
    // The remote-access host.
    std::shared_ptr<RemoteHost> remote_host;
    // The sessions running hidden turns (DedeRevoro helpers), whose turn
    //     events project context does not follow (a mark stays until removed).
    PlainLocked<std::set<std::string>> hidden_turn_sessions;
    // The verification commands waiting for their tool result.
    PendingVerifications pending_verifications;

    /// Returns once the front end has reported its start-up session recovery
    /// complete. No time limit of its own.
    void wait_for_startup_session_recovery() const;
    /// As above, giving up after timeout or once stop is requested; true
    /// when recovery was reported.
    bool wait_for_startup_session_recovery_for(std::chrono::steady_clock::duration timeout,
                                               std::stop_token const& stop = {}) const;
    /// Records the report (the front-end readiness command calls it): sets
    /// the flag and, only when it was not yet set, wakes every waiter. True
    /// when this call changed the flag.
    bool complete_startup_session_recovery();

    /// The user's configured default reasoning effort for an agent kind
    /// (from the settings file), normalised; none when the settings cannot be
    /// read or hold no usable label.
    std::optional<std::string> thinking_effort_override(agents::AgentId agent) const;

    /// The folder the live session's agent works in
    /// (session_working_directory); none for a session not in the table.
    std::optional<std::filesystem::path> live_session_working_directory(std::string const& session_id);

    /// Records that the session acts for the Team run (replacing an earlier binding).
    void bind_team_worker(std::string const& session_id, std::string const& run_id);
    /// Removes the session's Team binding.
    void clear_team_worker_binding(std::string const& session_id);

    /// The effect fence of an orchestration run: shared by effects, exclusive
    /// for lifecycle changes. The same fence while anyone holds it; a new one
    /// afterwards. Errors: "Orchestration effect fence runId cannot be empty".
    std::expected<std::shared_ptr<FairRwLock>, std::string> orchestration_effect_lifecycle_fence(
        std::string_view run_id);
};

}  // namespace ravel
