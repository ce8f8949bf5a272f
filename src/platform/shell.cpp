/*
 * Holds the event handlers registered on a shell and calls them when an event is emitted. listen()
 * and unlisten() change a table guarded by its own mutex; notify_listeners() takes a list of the
 * matching handlers and calls them in order of registration once the lock is free, so a handler
 * may itself listen or unlisten.
 */
#include "platform/shell.h"

#include <mutex>

#include <spdlog/spdlog.h>

#include "runtime/panic.h"

namespace ravel {

// The handlers registered with Shell::listen, by id.
class EventListenerTable {
public:
    struct Entry {
        std::uint32_t id;
        std::string event;
        // Shared so that a list from for_event() keeps the handler alive after remove() erases its
        // entry; a handler removed during a notification can therefore still be called by it.
        std::shared_ptr<std::function<void(Json const&)>> handler;
    };

    std::uint32_t add(std::string event, std::function<void(Json const&)> handler) {
        std::lock_guard lock(mutex_);
        std::uint32_t const id = ++last_id_;
        entries_.push_back(Entry{id, std::move(event),
                                 std::make_shared<std::function<void(Json const&)>>(std::move(handler))});
        return id;
    }

    void remove(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [id](Entry const& e) { return e.id == id; });
    }

    std::vector<std::shared_ptr<std::function<void(Json const&)>>> for_event(std::string_view event) {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<std::function<void(Json const&)>>> out;
        for (auto const& e : entries_)
            if (e.event == event) out.push_back(e.handler);
        return out;
    }

private:
    std::mutex mutex_;
    std::uint32_t last_id_ = 0;
    std::vector<Entry> entries_;
};

Shell::Shell() : listeners_(std::make_shared<EventListenerTable>()) {}

Shell::~Shell() = default;

std::uint32_t Shell::listen(std::string event, std::function<void(Json const& payload)> handler) {
    return listeners_->add(std::move(event), std::move(handler));
}

void Shell::unlisten(std::uint32_t id) { listeners_->remove(id); }

void Shell::notify_listeners(std::string_view event, Json const& payload) {
    for (auto const& handler : listeners_->for_event(event)) {
        // The try is inside the loop, so a handler that throws is logged and the remaining ones
        // still run.
        try {
            (*handler)(payload);
        } catch (...) {
            spdlog::error("[shell] listener of {} failed: {}", event, current_exception_text());
        }
    }
}

}  // namespace ravel
