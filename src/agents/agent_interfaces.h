// The two interfaces through which all session, team and orchestration code
// talks to coding agents: AgentAdapter (one stateless object per agent kind)
// and AgentProcessHandle (one running agent session).
//
// Operations run on the calling task and block it until they finish (every
// task runs on the elastic pool). Detached operations hand back work that
// owns what it needs, so that the caller can run it after releasing the
// session lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/agent_error.h"
#include "agents/agent_types.h"

namespace ravel {
struct CommandContext;
}

namespace ravel::agents {

/// The configuration that spawn_session consumes; its fields belong to the
/// agent runtimes that fill and read them.
struct SessionConfig;

/// The application handle handed to spawn_session: the shell and the pool.
using AppHandle = CommandContext;

/// One MCP server found in an agent kind's own configuration.
struct DiscoveredMcpServer {
    std::string name;      ///< the name it is configured under
    std::string identity;  ///< names the server independently of agent, file and name
    std::string detail;    ///< a description for people
};

/// The body of a request on Claude Code's control channel.
namespace control {
struct Interrupt {};
struct Initialize {};
struct SetPermissionMode {
    std::string mode;
};
struct SetModel {
    std::string model;
};
}  // namespace control
using ControlRequestPayload =
    std::variant<control::Interrupt, control::Initialize, control::SetPermissionMode, control::SetModel>;

/// Work that runs without the session lock and owns everything it uses.
template <class T>
using DetachedWork = std::move_only_function<AgentResult<T>()>;

/// An abort-safe shutdown: ends the agent's process tree and settles its
/// registration; its error says the process group was not proven reaped.
using DetachedShutdown = std::move_only_function<std::expected<void, std::string>()>;

/// One running agent session. One owner at a time; safe to move between
/// threads. Operations only some kinds serve have refusing default bodies.
class AgentProcessHandle {
public:
    virtual ~AgentProcessHandle() = default;

    // Identity and liveness.
    virtual AgentId agent_id() const = 0;
    /// The application's session id.
    virtual std::string const& session_id() const = 0;
    /// True while the child is still held in its slot (also while another
    /// task holds the slot's lock at this instant).
    virtual bool is_running() const = 0;

    // Prompts and control requests.
    virtual AgentResult<void> send_user_message(std::string message) = 0;
    virtual AgentResult<void> send_tool_result(std::string tool_use_id, bool flag) = 0;
    /// Sends a control request and returns its request id.
    virtual AgentResult<std::string> send_control_request(ControlRequestPayload payload) = 0;
    /// Default: ignores the id and performs send_control_request.
    virtual AgentResult<std::string> send_control_request_with_id(std::string request_id, ControlRequestPayload payload);
    /// Default: refuses.
    virtual AgentResult<void> initialize_capabilities();

    // Mode and turns.
    virtual AgentResult<void> apply_mode(SessionMode mode) = 0;
    /// Default: not available.
    virtual std::optional<DetachedWork<void>> detached_apply_mode(SessionMode mode);
    virtual AgentResult<void> cancel_turn() = 0;
    /// Default: not available.
    virtual std::optional<DetachedWork<void>> detached_cancel_turn();
    /// Whether no turn is in flight. Default: not available.
    virtual std::optional<DetachedWork<bool>> detached_is_turn_idle();

    // Live reconfiguration and approvals (defaults refuse).
    virtual AgentResult<void> set_effort(std::string effort);
    virtual AgentResult<void> set_model(std::string model);
    /// Delivers the user's decision (and, for questions, the structured
    /// answers) to an approval request the agent raised. True when this
    /// handle held the request and delivered it, or had already delivered the
    /// same decision; false when it holds no request with that id (nothing
    /// changes). A different decision already delivered is refused.
    virtual AgentResult<bool> respond_to_approval(std::string request_id, bool approved,
                                                  std::optional<Json> answers);

    // Codex operations (defaults refuse or are not available).
    virtual AgentResult<void> set_codex_policy(CodexSessionPolicy policy);
    virtual std::optional<DetachedWork<void>> detached_set_codex_policy(CodexSessionPolicy policy);
    virtual AgentResult<void> set_codex_plan_mode(bool enabled);
    virtual AgentResult<void> set_codex_multi_agent(bool enabled);
    virtual AgentResult<void> set_codex_service_tier(std::optional<std::string> tier);
    virtual std::optional<DetachedWork<void>> detached_set_codex_multi_agent(bool enabled);
    /// Starts a fresh conversation thread for the session; its id.
    virtual AgentResult<std::string> reset_thread();
    virtual AgentResult<Json> codex_rpc(std::string method, Json params);

    // Deadlines, detached delivery and shutdown.
    /// As send_user_message, with a deadline the runtime applies to delivery.
    virtual AgentResult<void> send_user_message_before_deadline(std::string message,
                                                                std::chrono::steady_clock::time_point deadline) = 0;
    /// Prepares the delivery of an orchestration-managed prompt that can run
    /// without the session lock; with a deadline, a delivery that runs at or
    /// after it is refused and writes nothing. Default: not available.
    virtual AgentResult<std::optional<DetachedWork<void>>> prepare_detached_managed_user_message(
        std::string message, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    virtual std::expected<DetachedShutdown, std::string> prepare_detached_shutdown() = 0;
    /// Identifies the process registration currently backing the handle.
    virtual std::string process_registry_generation() const = 0;
    /// Stops the agent, reaps its child and settles its registration; failures
    /// are logged. Consumes the handle: only destruction may follow.
    virtual void shutdown() && = 0;
};

/// One agent kind: describes it, finds its command-line tool and spawns
/// sessions. Immutable and shared between threads.
class AgentAdapter {
public:
    virtual ~AgentAdapter() = default;

    virtual AgentId agent_id() const = 0;
    virtual AgentCapabilitySet const& capabilities() const = 0;
    /// The path of the installed tool, or BinaryNotFound telling how to install it.
    virtual AgentResult<std::string> detect_binary() const = 0;
    /// The tool's version text. Default: none.
    virtual std::optional<std::string> detect_version() const;
    /// Starts the tool in its own process group, registers it before use and
    /// starts the session's tasks.
    virtual AgentResult<std::unique_ptr<AgentProcessHandle>> spawn_session(AppHandle const& app,
                                                                          std::string binary_path,
                                                                          std::optional<std::uint16_t> approval_port,
                                                                          SessionConfig&& config) const = 0;
    /// The MCP servers this kind's own configuration declares.
    virtual std::vector<DiscoveredMcpServer> discover_mcp_servers(std::filesystem::path const& project_path) const = 0;
    /// Command-line arguments that confine the session to a scope. Default: none.
    virtual std::vector<std::string> mcp_scoping_args(McpScope const& scope) const;
};

}  // namespace ravel::agents
