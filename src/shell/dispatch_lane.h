// DispatchLane: the one thread that takes IPC calls in arrival order and runs
// the synchronous commands, so the window's event loop never waits for them.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/invocation.h"
#include "shell/command_registry.h"

namespace ravel {

/// Calls are queued from the shell's threads and dispatched one at a time.
class DispatchLane {
public:
    /// Starts the lane's thread; throws std::system_error when the system
    /// cannot make it (start() says so instead).
    explicit DispatchLane(Dispatcher& dispatcher);
    /// A lane with its thread started, or why the thread could not be.
    static std::expected<std::unique_ptr<DispatchLane>, std::string> start(Dispatcher& dispatcher);
    ~DispatchLane();
    DispatchLane(DispatchLane const&) = delete;
    DispatchLane& operator=(DispatchLane const&) = delete;

    /// Queues a call; callable from any thread.
    void submit(Invocation invocation);

    /// Stops taking calls; queued ones are answered as refused.
    void stop();

private:
    void run();

    Dispatcher& dispatcher_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Invocation> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ravel
