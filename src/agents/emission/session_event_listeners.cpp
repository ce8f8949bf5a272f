/*
 * Keeps callbacks under event names and calls the matching ones on the notifying thread, with one
 * mutex guarding the list and the id counter.
 */
#include "agents/emission/session_event_listeners.h"

#include <algorithm>

#include "json/json.h"
#include "platform/shell.h"

namespace ravel::agents {

std::uint64_t SessionEventListeners::listen(std::string event_name, Callback callback) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and only count up, so an id already unregistered does not come to name a
    // later listener.
    std::uint64_t const id = next_id_++;
    entries_.push_back(Entry{id, std::move(event_name), std::make_shared<Callback const>(std::move(callback))});
    return id;
}

bool SessionEventListeners::unlisten(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](Entry const& e) { return e.id == id; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

void SessionEventListeners::notify(std::string_view event_name, Json const& payload) const {
    // Shared pointers are copied under the lock and called after it is released. A callback may
    // thus call listen or unlisten without deadlock, and its function object stays alive even if
    // its entry is erased meanwhile.
    std::vector<std::shared_ptr<Callback const>> matching;
    {
        std::lock_guard lock(mutex_);
        for (auto const& entry : entries_)
            if (entry.event_name == event_name) matching.push_back(entry.callback);
    }
    for (auto const& callback : matching)
        if (*callback) (*callback)(payload);
}

std::size_t SessionEventListeners::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void notify_session_event_listeners(Shell& shell, std::string_view event_name, Json const& payload) {
    if (auto listeners = shell.state<SessionEventListeners>()) listeners->notify(event_name, payload);
}

}  // namespace ravel::agents
