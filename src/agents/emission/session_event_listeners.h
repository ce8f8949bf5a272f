// In-process listeners of session events: code inside the application that
// wants to hear the events of a session as the front end hears them (for
// example a handover run following its session's chat channel) registers a
// callback for an event name. Every event that goes out on the session event
// path is handed to the callbacks registered for its name, after the front
// end got it, on the emitting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"

namespace ravel {
class Shell;
}

namespace ravel::agents {

/// The registry of listeners, one per application (a managed state of the
/// shell).
class SessionEventListeners {
public:
    using Callback = std::function<void(Json const& payload)>;

    /// Registers the callback for every event of that name; returns the id
    /// that unregisters it.
    std::uint64_t listen(std::string event_name, Callback callback);
    /// Removes the registration; false when the id is not registered. A call
    /// of the callback already under way still runs to its end.
    bool unlisten(std::uint64_t id);
    /// Calls every callback registered for the name, outside the registry's
    /// lock, in registration order.
    void notify(std::string_view event_name, Json const& payload) const;
    std::size_t size() const;

private:
    struct Entry {
        std::uint64_t id;
        std::string event_name;
        std::shared_ptr<Callback const> callback;
    };
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::vector<Entry> entries_;
};

/// Hands the event to the application's listeners, when it has a registry.
void notify_session_event_listeners(Shell& shell, std::string_view event_name, Json const& payload);

}  // namespace ravel::agents
