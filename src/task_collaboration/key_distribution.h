// The owner's answer to pending key requests: one sealed, signed key
// envelope per request, after the request and both devices are checked
// against the board's current generation and epoch.
#pragma once

#include <cstdint>
#include <string>

#include "task_collaboration/board_store.h"
#include "task_collaboration/collaboration_context.h"
#include "task_collaboration/wire.h"

namespace ravel::task_collaboration {

/// The number of envelopes delivered for the board's pending requests; 0
/// without asking the service when this desktop is not the board's active owner.
Outcome<std::uint64_t> complete_ravelthorn_cloud_task_share_pending_connections(CollaborationContext const& context,
                                                                               SharedBoardStore& boards,
                                                                               std::string const& shared_project_id);

/// Delivers the envelope of one request, reading everything it needs anew.
Outcome<void> send_ravelthorn_cloud_task_share_key_envelope(CollaborationContext const& context,
                                                           SharedBoardStore& boards,
                                                           std::string const& shared_project_id,
                                                           std::string const& key_request_id);

/// Checks one listed key request.
Outcome<void> validate_key_request_wire(TaskShareKeyRequestWire const& request);

}  // namespace ravel::task_collaboration
