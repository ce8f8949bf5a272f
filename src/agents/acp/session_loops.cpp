/*
 * Connects an ACP client's incoming traffic to the application along two paths. Each server
 * request becomes its own pool task, which passes permission requests to the handler in the
 * context and answers other methods with an error. Notifications instead go through one queue to a
 * loop that maps them in turn and emits the resulting events, so their order is kept. Dropping the
 * last notification handler closes the queue, and a marker sent through the same queue lets a
 * caller wait until earlier notifications have been worked off.
 */
#include "agents/acp/session_loops.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/acp/emission.h"
#include "agents/acp/event_mapper.h"
#include "agents/acp/tool_rules.h"
#include "agents/emission/session_events.h"
#include "app_state/agent_mode_switch.h"
#include "app_state/app_state.h"
#include "platform/shell.h"
#include "runtime/oneshot.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/orchestration_ownership.h"

namespace ravel::agents::acp {

namespace {

constexpr char kAcpPermissionMethod[] = "session/request_permission";

// The nesting is what the protocol asks for: the outer "outcome" is the result's member, the inner
// one names the variant.
Json cancelled_permission_outcome() { return Json{{"outcome", Json{{"outcome", "cancelled"}}}}; }

// None covers both a slot that is not filled yet and a stored handle whose lock() yields no
// client. The slot's guard ends with this function, so callers send their answer without holding
// it.
std::optional<AcpClient> acp_client_from_slot(AcpClientSlot& slot) {
    auto guard = slot.lock();
    if (!*guard) return std::nullopt;
    return (*guard)->lock();
}

// Closes the notification queue when the last copy of the handler is gone.
struct AcpNotificationSink {
    explicit AcpNotificationSink(std::shared_ptr<AcpNotificationQueue> q) : queue(std::move(q)) {}
    ~AcpNotificationSink() { queue->close(); }
    // A copied sink would close the queue on its own destruction while other handlers were still
    // sending, so sharing goes through a shared_ptr to one sink.
    AcpNotificationSink(AcpNotificationSink const&) = delete;
    AcpNotificationSink& operator=(AcpNotificationSink const&) = delete;
    std::shared_ptr<AcpNotificationQueue> queue;
};

// Each level is checked for presence and type before it is read, so a malformed update is just no
// mode update and cannot throw here.
bool is_mode_update(std::string const& method, Json const& params) {
    if (method != "session/update" || !params.is_object()) return false;
    auto update = params.find("update");
    if (update == params.end() || !update->is_object()) return false;
    auto kind = update->find("sessionUpdate");
    return kind != update->end() && kind->is_string() && kind->get<std::string>() == "current_mode_update";
}

// Whether a provider mode update must be ignored: the session belongs to an
// orchestration run, or that cannot be verified.
bool mode_fence_for(AppHandle const& app, std::string const& session_id) {
    auto state = app.shell.state<AppState>();
    // Missing state or database becomes an error value, so it takes the same path as a failed
    // lookup: the mode update is ignored, not let through.
    std::expected<bool, std::string> managed =
        state && state->db ? is_orchestration_managed_session_id(*state->db, session_id)
                           : std::expected<bool, std::string>(std::unexpected(std::string("Ravelthorn app state is unavailable")));
    if (!managed) {
        spdlog::warn("[acp {}] ignored provider mode update because ownership could not be verified: {}", session_id,
                     managed.error());
        return true;
    }
    if (*managed) {
        spdlog::warn("[acp {}] ignored provider mode update for managed session", session_id);
        return true;
    }
    return false;
}

}  // namespace

std::string unsupported_request_message(std::string const& method) {
    return fmt::format("{} is not supported by this client (see initialize clientCapabilities)", method);
}

// Runs as a pool task, possibly beside others of the same session. Results of sending are
// discarded, since nobody is left to act on a failed answer.
void run_acp_request_task(AcpRequestContext const& context, RpcId id, std::string const& method, Json params) {
    if (method == kAcpPermissionMethod) {
        // The slot is locked only to read it: requests of one session may be
        // decided at the same time, and a slow decision holds up nothing else.
        std::shared_ptr<AcpPermissionHandler> const bridge = *context.permissions->lock();
        // The local shared_ptr keeps the handler alive through the whole decision, even if the
        // slot is emptied or refilled meanwhile.
        if (bridge) {
            bridge->handle_permission_request(std::move(id), std::move(params));
            return;
        }
        spdlog::warn("[acp {}] permission request before bridge ready — answering cancelled", context.session_id);
        // Answering cancelled spares the agent from waiting for a decision that no handler will
        // make. Without a client nothing can be sent.
        if (auto client = acp_client_from_slot(*context.client_slot))
            (void)client->respond(id, cancelled_permission_outcome());
        return;
    }
    // Other methods get JSON-RPC's "method not found" code, -32601, so the agent learns that the
    // call is unsupported.
    auto client = acp_client_from_slot(*context.client_slot);
    if (!client) {
        spdlog::warn("[acp {}] server request {} before client ready — dropped", context.session_id, method);
        return;
    }
    (void)client->respond_error(id, RpcError{-32601, unsupported_request_message(method), std::nullopt});
}

// The pool is held by plain pointer and has to outlive the handler. Each call copies the context,
// because the handler is used repeatedly, and the method, because the reference ends with the
// call. Separate tasks mean that answers may leave in another order than the requests came.
AcpRequestHandler make_acp_request_handler(TaskPool& pool, AcpRequestContext context) {
    return [pool = &pool, context = std::move(context)](RpcId id, std::string const& method, Json params) {
        pool->spawn([context, id = std::move(id), method, params = std::move(params)]() mutable {
            run_acp_request_task(context, std::move(id), method, std::move(params));
        });
    };
}

AcpNotificationHandler make_acp_notification_handler(std::shared_ptr<AcpNotificationQueue> queue) {
    auto sink = std::make_shared<AcpNotificationSink>(std::move(queue));
    return [sink](std::string const& method, Json params) {
        (void)sink->queue->send(AcpQueuedNotification{method, std::move(params), {}});  // a closed queue drops it
    };
}

void run_acp_notification_loop(AppHandle const& app, std::string const& session_id,
                               std::shared_ptr<AcpEventMapper> mapper, std::shared_ptr<AcpNotificationQueue> queue) {
    while (auto next = queue->recv()) {
        // A marker carries no notification and must not reach the mapper. Its turn comes only
        // after the entries queued before it have been handled.
        if (next->on_reached) {
            next->on_reached();
            continue;
        }
        std::string const& method = next->method;
        Json const& params = next->params;
        if (method != "session/update" && method != kGrokSessionNotificationMethod) {
            spdlog::debug("[acp {}] non-update notification {}: {}", session_id, method, truncate(params));
            continue;
        }
        // The left operand keeps the ownership lookup, which may query the database, to actual
        // mode updates.
        bool const fence = is_mode_update(method, params) && mode_fence_for(app, session_id);
        MapperOutput out = mapper->handle_notification_with_mode_fence(method, params, fence);
        for (auto const& event : out.events) emit_event_for(app, event);
        // Without application state the mode is not recorded, but the events above have already
        // gone out and the front end is still told of the mode below.
        auto state = app.shell.state<AppState>();
        if (out.mode && state) record_agent_mode_switch(*state, session_id, *out.mode);
        if (out.mode_name) {
            Json payload = Json::object();
            payload["sessionId"] = session_id;
            payload["mode"] = *out.mode_name;
            if (auto emitted = emit_session_event(app, "session-mode-changed", payload); !emitted)
                spdlog::warn("[acp {}] session-mode-changed emit failed: {}", session_id, emitted.error());
        }
    }
}

// Queues a marker behind the present entries and waits for the loop to run it. False means only
// that the limit passed: with 200 ms, a marker run after 50 ms gives true, one still queued at 200
// ms gives false. A closed queue, or a marker discarded unrun, also gives true, as waiting longer
// would gain nothing. Calling this on the loop's own thread would hold up the marker it waits for.
bool wait_for_queued_notifications(AcpNotificationQueue& queue, std::chrono::milliseconds limit) {
    auto [sender, receiver] = oneshot<bool>();
    // Shared ownership keeps the sender valid inside the callback after a timeout, when this
    // function has returned and the marker may still run.
    auto reached = std::make_shared<OneshotSender<bool>>(std::move(sender));
    if (!queue.send(AcpQueuedNotification{{}, Json(), [reached] { (void)reached->send(true); }})) return true;
    auto done = receiver.recv_until(std::chrono::steady_clock::now() + limit);
    return done.has_value() || done.error() != ChannelError::TimedOut;
}

// The task owns its copies of the handle, id, mapper and queue, so the caller may return at once.
// It occupies the pool until recv() yields nothing.
void start_acp_notification_loop(AppHandle const& app, std::string session_id, std::shared_ptr<AcpEventMapper> mapper,
                                 std::shared_ptr<AcpNotificationQueue> queue) {
    app.pool.spawn([app, session_id = std::move(session_id), mapper = std::move(mapper), queue = std::move(queue)] {
        run_acp_notification_loop(app, session_id, mapper, queue);
    });
}

}  // namespace ravel::agents::acp
