/*
 * Each handle wraps a sink that shares one mutex-guarded state with the recorder. A delivery
 * appends its answer under the lock and wakes the waiters. Waits and queries read the same list
 * under that lock and return copies, so callers hold no reference into it.
 */
#include "support/reply_recorder.h"

#include <condition_variable>
#include <mutex>

namespace ravel::test {

struct ReplyRecorder::State {
    mutable std::mutex mutex;
    std::condition_variable delivered;
    std::vector<RecordedAnswer> answers;
};

// Delivers into the shared state, which it keeps alive.
class ReplyRecorder::Sink final : public ReplySink {
public:
    Sink(std::shared_ptr<State> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}
    void deliver(bool ok, std::string json_text) override {
        // With exceptions turned off, text that is not JSON gives a discarded value, which is
        // still recorded. Parsing needs no shared state, so it runs before the lock.
        Json value = Json::parse(json_text, nullptr, false);
        std::lock_guard lock(state_->mutex);
        // The size is read before the append, so the first answer gets index 0.
        state_->answers.push_back(
            RecordedAnswer{id_, ok, std::move(value), state_->answers.size(), std::this_thread::get_id()});
        // Waiters may want different counts or ids, so all wake and test their own condition.
        state_->delivered.notify_all();
    }

private:
    std::shared_ptr<State> state_;
    std::string id_;
};

ReplyRecorder::ReplyRecorder() : state_(std::make_shared<State>()) {}
ReplyRecorder::~ReplyRecorder() = default;

ReplyHandle ReplyRecorder::handle(std::string id, std::string command) {
    return ReplyHandle(std::make_unique<Sink>(state_, std::move(id)), std::move(command));
}

Invocation ReplyRecorder::invocation(std::string id, std::string command, Json payload) {
    Invocation inv;
    // Copied here because the handle below takes command by move.
    inv.command = command;
    inv.payload = std::move(payload);
    inv.window_label = "main";
    inv.reply = handle(std::move(id), std::move(command));
    return inv;
}

bool ReplyRecorder::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    // Answers delivered before the call count too; false means the timeout passed first.
    return state_->delivered.wait_for(lock, timeout, [&] { return state_->answers.size() >= count; });
}

std::optional<RecordedAnswer> ReplyRecorder::wait_for(std::string const& id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    std::optional<RecordedAnswer> found;
    // Copies the first match while the lock is held; on a timeout found stays empty.
    state_->delivered.wait_for(lock, timeout, [&] {
        for (auto const& a : state_->answers) {
            if (a.id == id) {
                found = a;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<RecordedAnswer> ReplyRecorder::answers() const {
    std::lock_guard lock(state_->mutex);
    return state_->answers;
}

std::optional<RecordedAnswer> ReplyRecorder::answer(std::string const& id) const {
    std::lock_guard lock(state_->mutex);
    for (auto const& a : state_->answers)
        if (a.id == id) return a;
    return std::nullopt;
}

std::size_t ReplyRecorder::count(std::string const& id) const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (auto const& a : state_->answers)
        if (a.id == id) ++n;
    return n;
}

std::size_t ReplyRecorder::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->answers.size();
}

}  // namespace ravel::test
