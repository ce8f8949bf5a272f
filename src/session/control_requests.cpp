/*
 * Enters a control request in the app state's pending map before the handle sends it, then
 * corrects or removes the entry according to what the send returned.
 */
#include "session/control_requests.h"

#include "agents/claude_code/stdin_message.h"
#include "session/lock_ranks.h"

namespace ravel::session {

agents::AgentResult<std::string> send_recorded_control_request(AppState& state, agents::AgentProcessHandle& handle,
                                                               agents::ControlRequestPayload payload,
                                                               ControlRequestKind kind) {
    std::string const request_id = agents::claude_code::new_control_request_id();
    {
        auto pending = lock_ranked(state.pending_control_requests, LockRank::PendingControlRequests);
        (*pending)[request_id] = PendingControlRequest{handle.session_id(), kind};
    }
    // The pending lock is released by now, so another thread can look up the id while the send is
    // still under way.
    auto sent = handle.send_control_request_with_id(request_id, std::move(payload));
    if (!sent || *sent != request_id) {
        auto pending = lock_ranked(state.pending_control_requests, LockRank::PendingControlRequests);
        // If the entry has already been taken, the extracted node is empty and nothing is filed
        // under the new id. After a failed send the node is simply dropped.
        auto record = pending->extract(request_id);
        if (sent && !record.empty()) (*pending)[*sent] = std::move(record.mapped());
    }
    return sent;
}

void forget_control_request(AppState& state, std::string const& request_id) {
    lock_ranked(state.pending_control_requests, LockRank::PendingControlRequests)->erase(request_id);
    lock_ranked(state.pending_mode_acks, LockRank::AcknowledgementWaiters)->erase(request_id);
}

}  // namespace ravel::session
