/*
 * Carries a session's notifications from the stdout reader to one pool worker, so that
 * translating, storing and emitting happen off the reader's thread. The two callables feed a
 * single queue, which keeps parsed and hot notifications in one order. Tokenised lines circulate:
 * the reader swaps a filled one for a spare, and the worker gives it back after translation. The
 * lifetime of the callables drives the end: when the last copy goes, the shared closer closes the
 * queue and the worker's loop runs out.
 */
#include "agents/codex/notifications.h"

#include <spdlog/spdlog.h>

#include <variant>
#include <vector>

#include "agents/codex/emission.h"
#include "agents/codex/team_approval.h"
#include "app_state/app_state.h"
#include "platform/shell.h"
#include "runtime/channel.h"
#include "runtime/locked.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/session_store.h"

namespace ravel::agents::codex {

namespace {

// A notification parsed into method and params, or a hot one still on its tape.
using QueuedNotification = std::variant<std::pair<std::string, Json>, TokenizedLine>;
using NotificationQueue = Channel<QueuedNotification>;

// Lines handed back by the worker once translated, so that the reader reads
// into tapes whose slots are already grown.
class SpareLines {
public:
    // Hands out the line returned last, or a new one when none is spare, so the reader never waits
    // for the worker to return a line.
    TokenizedLine take() {
        return lines_.with([](std::vector<TokenizedLine>& lines) {
            if (lines.empty()) return TokenizedLine();
            TokenizedLine line = std::move(lines.back());
            lines.pop_back();
            return line;
        });
    }
    // Beyond kKept spares the line is simply destroyed, so a burst of notifications does not leave
    // its peak memory behind.
    void give_back(TokenizedLine line) {
        lines_.with([&](std::vector<TokenizedLine>& lines) {
            if (lines.size() < kKept) lines.push_back(std::move(line));
        });
    }

private:
    static constexpr std::size_t kKept = 32;
    PlainLocked<std::vector<TokenizedLine>> lines_;
};

// Closes the queue when the last copy of the callable is gone.
struct NotificationQueueCloser {
    explicit NotificationQueueCloser(std::shared_ptr<NotificationQueue> q) : queue(std::move(q)) {}
    // Not copyable because the destructor closes the queue: a copy going out of scope would close
    // it while the callables still send.
    NotificationQueueCloser(NotificationQueueCloser const&) = delete;
    NotificationQueueCloser& operator=(NotificationQueueCloser const&) = delete;
    ~NotificationQueueCloser() { queue->close(); }
    std::shared_ptr<NotificationQueue> const queue;
};

// Consumes the item: a hot line goes back to the spares, a parsed one gives its params to the
// translator's handler.
std::vector<NormalizedEvent> translate_queued(AppHandle const& app, std::string const& session_id,
                                             Translator const& translator, QueuedNotification& item,
                                             SpareLines& spare) {
    if (auto* line = std::get_if<TokenizedLine>(&item)) {
        // Deltas and token usage: never a fileChange item, so the template's
        // cleared child file-change flag stands.
        std::vector<NormalizedEvent> events = NotificationLineTranslator::translate(translator, *line);
        // Must follow the translation, since the line is moved away and the reader may refill it
        // at once.
        spare.give_back(std::move(*line));
        return events;
    }
    auto& [method, params] = std::get<std::pair<std::string, Json>>(item);
    // The cheap test of method and params comes first, so the application state and the team's
    // setting are looked up just for file changes. The setting is read anew for each of them, so a
    // change applies from the next one on.
    bool const child_changes = is_file_change_notification(method, params) && app.shell.state<AppState>() &&
                               team_child_file_changes_enabled(app, session_id);
    return translator.with_child_file_changes(child_changes).on_notification(method, params);
}

// Takes its arguments by value because it outlives the call that started it. Being the queue's
// single consumer, it keeps the events in arrival order.
void run_notification_worker(AppHandle app, std::string session_id, Translator translator,
                             std::shared_ptr<NotificationQueue> queue, std::shared_ptr<SpareLines> spare) {
    while (auto item = queue->recv()) {
        for (NormalizedEvent& event : translate_queued(app, session_id, translator, *item, *spare)) {
            // Recorded before the event goes out, so that whoever reacts to the event already
            // finds the id in the table.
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
    // The table's lock was released at the end of the statement above, so it is not held during
    // the database write. Without a database the id lives in the table alone.
    if (!state->db) return;
    if (auto stored = set_cli_session_id(*state->db, session_id, cli_session_id); !stored)
        spdlog::warn("[codex] Failed to persist cli_session_id for {}: {}", session_id, stored.error().message());
}

NotificationPath make_notification_path(AppHandle app, std::string session_id, Translator translator,
                                        std::shared_ptr<ThreadState> thread_state) {
    auto queue = std::make_shared<NotificationQueue>();
    auto spare = std::make_shared<SpareLines>();
    // The worker holds the queue but not the closer. If it captured the closer too, the last copy
    // would never go away, the queue would stay open and the worker would not end.
    app.pool.spawn([app, session_id, translator = std::move(translator), queue, spare]() mutable {
        run_notification_worker(app, std::move(session_id), std::move(translator), std::move(queue),
                                std::move(spare));
    });
    // One closer is shared by both callables, so dropping just one of them leaves the queue open
    // for the other.
    auto closer = std::make_shared<NotificationQueueCloser>(queue);
    NotificationPath path;
    path.on_notification = [closer, thread_state = std::move(thread_state)](std::string const& method, Json params) {
        // Must come before the send, which moves params away and lets the worker run ahead of this
        // thread.
        thread_state->observe_file_change_notification(method, params);
        if (!closer->queue->send(QueuedNotification(std::in_place_index<0>, method, std::move(params))))
            spdlog::warn("[codex] notification worker closed; dropping {}", method);
    };
    // The hot methods (deltas, token usage) are none that
    // observe_file_change_notification looks at.
    path.on_line = [closer, spare = std::move(spare)](TokenizedLine& line) {
        // After the swap `next` holds the filled line that is queued and `line` holds the spare,
        // ready for the reader's next read.
        TokenizedLine next = spare->take();
        std::swap(line, next);
        // A refused send returns the item inside the error, so the method can still be read from
        // it for the log.
        if (auto sent = closer->queue->send(QueuedNotification(std::move(next))); !sent)
            spdlog::warn("[codex] notification worker closed; dropping {}",
                         std::get<TokenizedLine>(sent.error().value).method());
    };
    return path;
}

}  // namespace ravel::agents::codex
