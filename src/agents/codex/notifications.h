// The notification path of a Codex session: the callable the stdout reader
// runs for each notification (records fileChange paths at once, then queues
// the notification) and the one worker that translates the queued
// notifications in arrival order, stores a reported conversation id, and
// emits every event.
#pragma once

#include <memory>
#include <string>

#include "agents/agent_interfaces.h"
#include "agents/codex/client.h"
#include "agents/codex/thread_state.h"
#include "agents/codex/translation.h"
#include "agents/normalized_event.h"

namespace ravel::agents::codex {

/// Creates the queue, starts the worker on the pool and returns the
/// callable; the worker ends once every copy of the callable is gone and the
/// queue is drained.
NotificationHandler make_notification_handler(AppHandle app, std::string session_id, Translator translator,
                                              std::shared_ptr<ThreadState> thread_state);

/// Records a conversation id the agent reported: in the application state's
/// table, then in the session row (a failure is logged). Nothing without an
/// application state.
void record_cli_session_id(AppHandle const& app, std::string const& session_id, std::string const& cli_session_id);

}  // namespace ravel::agents::codex
