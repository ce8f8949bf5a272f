// ReplyRecorder: hands out reply handles for test invocations and records
// every answer they deliver.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/invocation.h"

namespace ravel::test {

/// One delivered answer.
struct RecordedAnswer {
    std::string id;         ///< the id given to handle()
    bool ok = false;        ///< success or error
    Json value;             ///< the answer's JSON value
    std::size_t index = 0;  ///< position in delivery order
    std::thread::id thread; ///< the thread that delivered it
};

/// Records answers in delivery order; thread-safe. Handles may outlive the
/// recorder (their late answers are then dropped).
class ReplyRecorder {
public:
    ReplyRecorder();
    ~ReplyRecorder();
    ReplyRecorder(ReplyRecorder const&) = delete;
    ReplyRecorder& operator=(ReplyRecorder const&) = delete;

    /// A handle whose answer is recorded under id.
    ReplyHandle handle(std::string id, std::string command = {});
    /// An invocation of command with payload, answered under id.
    Invocation invocation(std::string id, std::string command, Json payload = Json::object());

    /// Waits until at least count answers were delivered.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Waits for the answer under id.
    std::optional<RecordedAnswer> wait_for(std::string const& id,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<RecordedAnswer> answers() const;
    std::optional<RecordedAnswer> answer(std::string const& id) const;
    /// How many answers arrived under id (a correct call has exactly one).
    std::size_t count(std::string const& id) const;
    std::size_t size() const;

private:
    struct State;
    class Sink;
    std::shared_ptr<State> state_;
};

}  // namespace ravel::test
