#include "agents/codex/notifications.h"

#include <spdlog/spdlog.h>

#include "agents/codex/emission.h"
#include "agents/codex/team_approval.h"
#include "app_state/app_state.h"
#include "platform/shell.h"
#include "runtime/channel.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/session_store.h"

namespace ravel::agents::codex {

namespace {

using NotificationQueue = Channel<std::pair<std::string, Json>>;

// Closes the queue when the last copy of the callable is gone.
struct NotificationQueueCloser {
    explicit NotificationQueueCloser(std::shared_ptr<NotificationQueue> q) : queue(std::move(q)) {}
    NotificationQueueCloser(NotificationQueueCloser const&) = delete;
    NotificationQueueCloser& operator=(NotificationQueueCloser const&) = delete;
    ~NotificationQueueCloser() { queue->close(); }
    std::shared_ptr<NotificationQueue> const queue;
};

void run_notification_worker(AppHandle app, std::string session_id, Translator translator,
                             std::shared_ptr<NotificationQueue> queue) {
    while (auto item = queue->recv()) {
        auto& [method, params] = *item;
        bool const child_changes =
            is_file_change_notification(method, params) && app.shell.state<AppState>() &&
            team_child_file_changes_enabled(app, session_id);
        for (NormalizedEvent& event : translator.with_child_file_changes(child_changes).on_notification(method, params)) {
            if (auto const* id = std::get_if<event::CliSessionId>(&event.payload))
                record_cli_session_id(app, session_id, id->cli_session_id);
            emit_event_for(app, event);
        }
    }
}

}  // namespace

void record_cli_session_id(AppHandle const& app, std::string const& session_id, std::string const& cli_session_id) {
    auto state = app.shell.state<AppState>();
    if (!state) return;
    (*state->cli_session_ids.lock())[session_id] = cli_session_id;
    if (!state->db) return;
    if (auto stored = set_cli_session_id(*state->db, session_id, cli_session_id); !stored)
        spdlog::warn("[codex] Failed to persist cli_session_id for {}: {}", session_id, stored.error().message());
}

NotificationHandler make_notification_handler(AppHandle app, std::string session_id, Translator translator,
                                              std::shared_ptr<ThreadState> thread_state) {
    auto queue = std::make_shared<NotificationQueue>();
    app.pool.spawn([app, session_id, translator = std::move(translator), queue]() mutable {
        run_notification_worker(app, std::move(session_id), std::move(translator), std::move(queue));
    });
    auto closer = std::make_shared<NotificationQueueCloser>(queue);
    return [closer = std::move(closer), thread_state = std::move(thread_state)](std::string const& method, Json params) {
        thread_state->observe_file_change_notification(method, params);
        if (!closer->queue->send({method, std::move(params)}))
            spdlog::warn("[codex] notification worker closed; dropping {}", method);
    };
}

}  // namespace ravel::agents::codex
