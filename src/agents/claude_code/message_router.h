// The message router: the consumer of one Claude Code session's typed
// stream. It turns each RawStreamEvent, in stdout order, into the session's
// front-end events, keeps the session's live state (model, the CLI's own
// session id) and completes the control requests sent to the CLI.
#pragma once

#include <memory>
#include <string>

#include "agents/agent_interfaces.h"
#include "agents/claude_code/stream_parser.h"

namespace ravel::agents::claude_code {

/// Routes the events of one session until `events` is closed and drained,
/// each event handled completely before the next is taken; no event ends it
/// early. Closes `events` when it returns, so a parser still sending stops.
/// Blocking: run it as a long-lived task.
void route_events(AppHandle const& app, std::string session_id, std::shared_ptr<StreamEventChannel> events);

}  // namespace ravel::agents::claude_code
