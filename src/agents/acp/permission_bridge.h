// AcpPermissionBridge: how an ACP session answers the agent's
// "session/request_permission" requests. The session's automatic rules
// decide first (private review, the orchestration-managed tool policy,
// response-only turns, isolated read-only helpers, internal Project Context
// tools, the worktree deploy guard, the permission mode); otherwise the user
// is asked through "tool-approval-request" and the question expires after
// 300 s. Every request gets exactly one answer: one of the agent's own
// options chosen by kind, or "cancelled". Whoever takes a pending entry out
// of the session state answers it; everyone later finds nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/acp/client.h"
#include "agents/acp/permission_route.h"
#include "agents/acp/session_state.h"
#include "agents/agent_interfaces.h"
#include "approval/decision_receipts.h"
#include "approval/private_review_context.h"
#include "json/json_fwd.h"
#include "orchestration/managed_tool_permission.h"
#include "runtime/locked.h"

namespace ravel {
class ApprovalServerState;
class TaskPool;
}  // namespace ravel

namespace ravel::agents::acp {

/// The bridge's answer to one request: an option id, or cancelled.
struct Selection {
    std::optional<std::string> option_id;  ///< none: cancelled

    /// {"outcome": {"outcome": "selected", "optionId": id}} or
    /// {"outcome": {"outcome": "cancelled"}}.
    Json to_outcome_json() const;
};

/// The option to answer with: for allow the first "allow_once" option, else
/// the first whose kind begins with "allow" and does not end in "_always"
/// (for reject the same with "reject_once" and "reject"); its "optionId"
/// when that is a string, none otherwise.
std::optional<std::string> select_option(std::vector<Json> const& options, bool allow);

/// The only tools an isolated read-only helper session may run.
bool isolated_read_only_allows(std::string_view tool_name);

/// Whether the tool call is a call of an internal Project Context tool on the
/// session's own loopback server entry ("ravelthorn_project_context" at
/// "http://127.0.0.1:{port}/pc-mcp/{capability}") while Project Context is on.
/// A call whose kind names a built-in tool (a shell command, an edit, a read,
/// a search or a fetch) never is one, whatever its title says.
bool is_internal_project_context_request(
    Json const& tool_call, std::optional<project_context::tools::bridge::InternalMcpServer> const& server,
    bool project_context_enabled);

/// Sends one of the bridge's events (event name, payload); true when the
/// event was withheld from the front end.
using BridgeEventEmitter = std::function<bool(std::string const& event_name, Json const& payload)>;

/// The orchestration-managed tool policy (session id, tool name, tool input).
using ManagedToolPolicy = std::function<ManagedToolDecision(
    std::string const& session_id, std::string const& tool_name, std::optional<Json> const& tool_input)>;

/// What the session start-up gives the bridge.
struct AcpPermissionBridgeParts {
    std::string session_id;
    AgentId agent_id = AgentId::OpenCode;  ///< whose chat channel carries the bridge's notices
    std::shared_ptr<AcpSessionState> state;
    AcpClient client;
    BridgeEventEmitter emitter;
    std::shared_ptr<ApprovalServerState> approval_state;  ///< response-only sessions and the app handle
    TaskPool* pool = nullptr;                              ///< runs the time-out tasks
    bool private_review = false;
};

/// The permission handler of one ACP session. Configure it (the with_*
/// calls) before it is installed in the session's permission slot.
class AcpPermissionBridge final : public AcpPermissionHandler,
                                  public std::enable_shared_from_this<AcpPermissionBridge> {
public:
    /// How long a question put to the user stays open.
    static constexpr std::chrono::seconds kPermissionTimeout{300};
    static constexpr std::string_view kTimeoutNotice =
        "Tool approval timed out after 5 minutes and was denied. Send a new message to continue.";

    /// No managed policy, no private-review root or scope, empty receipts,
    /// the 300 s time-out.
    static std::shared_ptr<AcpPermissionBridge> create(AcpPermissionBridgeParts parts);
    ~AcpPermissionBridge() override;

    /// Sets the managed tool policy (replacing an earlier one).
    void with_managed_policy(ManagedToolPolicy policy);
    /// Sets the private review's snapshot root and Git scope.
    void with_private_review_policy(std::string snapshot_root, PrivateReviewGitScope scope);
    /// Changes the time-out of questions asked from now on (tests).
    void set_permission_timeout(std::chrono::milliseconds timeout);

    void handle_permission_request(RpcId id, Json params) override;
    void cancel_all_pending() override;
    /// respond() for the decision; the further answers are not used.
    AgentResult<bool> respond_to_approval(std::string const& approval_id, bool approved,
                                          std::optional<Json> answers) override;

    /// Delivers the user's decision: true when delivered now or the same
    /// decision already was, false when nothing waits under the id; a
    /// protocol error for a contradicting second decision, a send failure
    /// (the question stays open) when the answer cannot be queued.
    AgentResult<bool> respond(std::string const& approval_id, bool approved);

    /// A session_notice with the text on the session's chat channel.
    void emit_notice(std::string const& text);
    /// Withdraws a question: "tool-approval-dismiss" {requestId, wexelSessionId}.
    bool emit_dismiss(std::string const& approval_id);

private:
    explicit AcpPermissionBridge(AcpPermissionBridgeParts parts);

    // The decision of the automatic rules: allow, reject, cancelled, or
    // none (ask the user).
    enum class AutoAnswer { Allow, Reject, Cancelled };
    std::optional<AutoAnswer> decide_automatically(Json const& tool_call, std::string const& tool_name,
                                                   std::vector<Json> const& options, Json const& tool_input);
    std::optional<AutoAnswer> worktree_guard_answer(Json const& tool_call, std::string const& tool_name);
    bool project_context_enabled();
    // The folder the session's agent works in, none when it is not known.
    std::optional<std::filesystem::path> working_directory();
    void answer(RpcId const& id, std::vector<Json> const& options, AutoAnswer how);
    void ask_user(RpcId id, std::vector<Json> options, std::string const& tool_name, Json tool_input);
    void run_time_out(std::string const& approval_id, std::chrono::milliseconds timeout);
    void wake_time_out(std::string const& approval_id);

    AcpPermissionBridgeParts parts_;
    ManagedToolPolicy managed_policy_;
    std::optional<std::string> review_root_;
    std::optional<PrivateReviewGitScope> review_scope_;
    std::chrono::milliseconds timeout_ = kPermissionTimeout;
    AsyncLocked<DecisionReceipts> receipts_;

    // The questions whose time-out task still sleeps; taking an entry out
    // wakes its task early.
    std::mutex sleepers_mutex_;
    std::condition_variable sleepers_cv_;
    std::set<std::string> sleepers_;
};

/// The emitter a session's bridge uses: "tool-approval-request" and
/// "tool-approval-dismiss" are withheld (true) for an orchestration-managed
/// session or when that cannot be told; everything goes out through the
/// session event path, whose consumption counts as withheld; a failed
/// emission is logged and counts as shown.
BridgeEventEmitter make_bridge_event_emitter(AppHandle const& app, std::string session_id);

/// The managed tool policy of the application: the orchestration runtime's
/// evaluator, or the database's managed-session record while none is
/// registered; "Ravelthorn app state is unavailable" without the state.
ManagedToolPolicy make_managed_tool_policy(AppHandle const& app);

/// What a session's start-up knows of the session when it builds its bridge.
struct SessionBridgeSetup {
    std::string session_id;
    AgentId agent_id = AgentId::OpenCode;
    std::shared_ptr<AcpSessionState> state;
    AcpClient client;
    bool private_review = false;
    std::optional<std::string> review_snapshot_root;      ///< a private review's frozen checkout
    std::optional<PrivateReviewGitScope> review_scope;    ///< a private review's commits
};

/// The session's bridge as the start-up builds it: the application's event
/// emitter, approval server state, task pool and managed tool policy; the
/// private review's root and scope only when both are known (a private
/// review without them refuses every tool).
std::shared_ptr<AcpPermissionBridge> make_session_permission_bridge(AppHandle const& app, SessionBridgeSetup setup);

}  // namespace ravel::agents::acp
