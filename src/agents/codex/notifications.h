// The notification path of a Codex session: the callables the stdout reader
// runs for each notification (a parsed one records fileChange paths at once,
// then is queued; a hot one is queued as its tokenised line) and the one
// worker that translates the queued notifications in arrival order, stores a
// reported conversation id, and emits every event.
#pragma once

#include <memory>
#include <string>

#include "agents/agent_interfaces.h"
#include "agents/codex/client.h"
#include "agents/codex/thread_state.h"
#include "agents/codex/translation.h"
#include "agents/codex/translation_line.h"
#include "agents/normalized_event.h"

namespace ravel::agents::codex {

/// Takes a line read as a hot notification (TokenizedLine::Kind::HotNotification)
/// and leaves a line to read the next one into in its place.
using NotificationLineHandler = std::function<void(TokenizedLine& line)>;

/// The two ways into one session's notification worker; both queue in
/// arrival order.
struct NotificationPath {
    /// A notification as method and params (the client's handler).
    NotificationHandler on_notification;
    /// A hot notification as its tokenised line (the stdout reader's).
    NotificationLineHandler on_line;
};

/// Creates the queue, starts the worker on the pool and returns the
/// callables; the worker ends once every copy of both is gone and the queue
/// is drained.
NotificationPath make_notification_path(AppHandle app, std::string session_id, Translator translator,
                                        std::shared_ptr<ThreadState> thread_state);

/// Records a conversation id the agent reported: in the application state's
/// table, then in the session row (a failure is logged). Nothing without an
/// application state.
void record_cli_session_id(AppHandle const& app, std::string const& session_id, std::string const& cli_session_id);

}  // namespace ravel::agents::codex
