// The seam through which the agent's "session/request_permission" requests
// reach the session's permission bridge, and the slot that holds the bridge
// once the session start-up has built it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agents/acp/session_state.h"
#include "agents/agent_error.h"
#include "json/json_fwd.h"
#include "runtime/locked.h"

namespace ravel::agents::acp {

/// Decides the agent's permission requests of one session.
class AcpPermissionHandler {
public:
    virtual ~AcpPermissionHandler() = default;
    /// Takes one request (the agent's id and its params). Returns once the
    /// request is answered or its prompt raised; the answer itself may come
    /// later from the user's decision.
    virtual void handle_permission_request(RpcId id, Json params) = 0;
    /// Answers every request still waiting as cancelled and withdraws its
    /// prompt (a failed or ended turn).
    virtual void cancel_all_pending() = 0;
    /// Delivers the user's decision on one prompt (by its approval id): true
    /// when it was delivered (or the same decision already had been), false
    /// when no prompt of that id is pending.
    virtual AgentResult<bool> respond_to_approval(std::string const& approval_id, bool approved,
                                                  std::optional<Json> answers) = 0;
};

/// The session's permission handler once it exists; while it is empty,
/// permission requests are answered as cancelled.
using PermissionSlot = AsyncLocked<std::shared_ptr<AcpPermissionHandler>>;

}  // namespace ravel::agents::acp
