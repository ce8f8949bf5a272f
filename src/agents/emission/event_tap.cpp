#include "agents/emission/event_tap.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "platform/shell.h"
#include "remote/remote_host.h"

namespace ravel {

void tap_agent_event_with(Shell& app, std::string_view channel, Json (*serialize)(void const*), void const* event) {
    auto state = app.state<AppState>();
    if (!state || !state->remote_host) return;
    RemoteHost& host = *state->remote_host;
    if (host.bus().subscriber_count() == 0) return;
    Json payload;
    try {
        payload = serialize(event);
    } catch (std::exception const&) {
        spdlog::warn("[remote-bus] failed to serialize event on {}", channel);
        return;
    }
    // The last subscriber may have left since the check: the send then fails
    // and that is fine.
    (void)host.bus().send(RemoteBusEvent{std::string(channel), std::move(payload)});
}

}  // namespace ravel
