// The app-server's own requests: each is handled on a task of its own and
// answered exactly once: refused (token refresh, client-side dynamic tools,
// unknown methods), allowed at once (the program's Project Context tools),
// answered by the Team STRICT rules, declined when no front end may show it,
// or put to the user, whose decision arrives later through the handle
// (deliver_codex_approval).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agents/agent_error.h"
#include "agents/agent_interfaces.h"
#include "agents/codex/approvals.h"
#include "agents/codex/client.h"
#include "agents/codex/team_approval.h"
#include "agents/codex/thread_state.h"
#include "runtime/locked.h"

namespace ravel::agents::codex {

/// Where the server-request tasks find the session's client. It is filled
/// once the client exists (the client holds the handler), and refers to the
/// client without keeping it alive.
using ClientSlot = AsyncLocked<std::optional<WeakCodexClient>>;

/// The handler the client runs for every request of the app-server: starts
/// one pool task per request and returns at once.
ServerRequestHandler make_server_request_handler(AppHandle app, std::string session_id,
                                                 std::shared_ptr<ThreadState> thread_state,
                                                 std::shared_ptr<ClientSlot> client_slot,
                                                 std::optional<InternalToolGate> gate);

/// Handles one request (the body of each task).
void handle_server_request(AppHandle const& app, std::string const& session_id, ThreadState& thread_state,
                           ClientSlot& client_slot, std::optional<InternalToolGate> const& gate, jsonrpc::Id const& id,
                           std::string const& method, Json params);

/// Answers a Team worker's request by its STRICT resolution, records the
/// decision as a Team event, and for a denial pauses a stale-base run and
/// queues a correction note.
void answer_strict_team_approval(AppHandle const& app, std::string const& session_id, ThreadState& thread_state,
                                 ClientSlot& client_slot, jsonrpc::Id const& received_id,
                                 std::string const& approval_id, std::string const& tool_name,
                                 StrictTeamApprovalResolution const& resolution);

/// Delivers the user's decision on a prompt: true when it was sent now or
/// the same decision was delivered before, false (nothing sent) when no such
/// request is pending; a different decision after one was delivered is
/// refused.
AgentResult<bool> deliver_codex_approval(ThreadState& thread_state, CodexClient& client,
                                         std::string const& request_id, bool approved, std::optional<Json> answer);

}  // namespace ravel::agents::codex
