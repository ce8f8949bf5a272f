// tap_agent_event: hands a copy of an event the front end received to the
// remote event bus of the application state's remote host, only while
// something listens.
#pragma once

#include <string_view>

#include "json/read.h"

namespace ravel {

class Shell;

/// Publishes a serialised copy of event on the remote bus under channel.
/// Without a managed AppState or with no subscriber it returns before
/// serialising or allocating anything. Never fails towards the caller: a
/// payload that cannot be serialised is logged and dropped.
template <class Event>
void tap_agent_event(Shell& app, std::string_view channel, Event const& event);

/// The untyped body of tap_agent_event.
void tap_agent_event_with(Shell& app, std::string_view channel, Json (*serialize)(void const*), void const* event);

template <class Event>
void tap_agent_event(Shell& app, std::string_view channel, Event const& event) {
    tap_agent_event_with(
        app, channel, [](void const* e) { return json::write(*static_cast<Event const*>(e)); }, &event);
}

}  // namespace ravel
