// The handlers an ACP session installs on its connection: the request
// handler, which answers each request of the agent on a task of its own
// (permission requests through the session's permission handler, every
// other method with -32601), and the notification handler, which queues
// notifications for the session's notification loop. The loop maps each
// "session/update" (and Grok's session-notification extension) through the
// session's event mapper, emits the events in order and records mode
// changes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agents/acp/client.h"
#include "agents/acp/permission_route.h"
#include "agents/agent_interfaces.h"
#include "runtime/channel.h"
#include "runtime/locked.h"

namespace ravel {
class TaskPool;
}

namespace ravel::agents::acp {

class AcpEventMapper;

/// The session's client once it exists (weak: the client's own handlers
/// hold this slot).
using AcpClientSlot = AsyncLocked<std::optional<WeakAcpClient>>;

/// One entry of the notification queue: a notification of the agent, or a
/// marker (on_reached set) that the loop answers once every notification
/// queued before it has been mapped and emitted.
struct AcpQueuedNotification {
    std::string method;
    Json params;
    std::function<void()> on_reached;
};

/// The queue between the notification handler and the notification loop.
using AcpNotificationQueue = Channel<AcpQueuedNotification>;

/// Waits until the loop has mapped every notification queued so far (at most
/// limit); at once when the loop has ended. False when the limit passed.
bool wait_for_queued_notifications(AcpNotificationQueue& queue, std::chrono::milliseconds limit);

/// The message of the -32601 answer to an unsupported request.
std::string unsupported_request_message(std::string const& method);

/// What a request task needs.
struct AcpRequestContext {
    std::string session_id;
    std::shared_ptr<AcpClientSlot> client_slot;
    std::shared_ptr<PermissionSlot> permissions;
};

/// Answers one request of the agent (runs on the calling thread).
void run_acp_request_task(AcpRequestContext const& context, RpcId id, std::string const& method, Json params);

/// A request handler that starts run_acp_request_task on a pool task per
/// request and returns at once.
AcpRequestHandler make_acp_request_handler(TaskPool& pool, AcpRequestContext context);

/// A notification handler that queues into queue; the queue closes when the
/// handler (every copy of it) is gone, which ends the loop.
AcpNotificationHandler make_acp_notification_handler(std::shared_ptr<AcpNotificationQueue> queue);

/// Runs the notification loop until the queue is closed and drained.
void run_acp_notification_loop(AppHandle const& app, std::string const& session_id,
                               std::shared_ptr<AcpEventMapper> mapper, std::shared_ptr<AcpNotificationQueue> queue);
/// The same on a pool task of its own.
void start_acp_notification_loop(AppHandle const& app, std::string session_id, std::shared_ptr<AcpEventMapper> mapper,
                                 std::shared_ptr<AcpNotificationQueue> queue);

}  // namespace ravel::agents::acp
