// MainThread: hands work to the GTK main thread from any thread, and waits
// for answers where a caller needs one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace ravel {

/// The thread that created it is the main thread. Work is queued on GLib's
/// default main context; after close() nothing more is queued, work still
/// queued is dropped without running (its main-loop sources are removed) and
/// waiting callers give up at once. So a call queued by an owner never runs
/// once the owner has closed its MainThread, whatever loop iterates later.
class MainThread {
public:
    MainThread();
    ~MainThread();
    MainThread(MainThread const&) = delete;
    MainThread& operator=(MainThread const&) = delete;

    /// True on the main thread.
    bool is_current() const { return std::this_thread::get_id() == id_; }

    /// Queues fn to run on the main thread; false (fn dropped) after close().
    bool post(std::function<void()> fn);

    /// Runs fn on the main thread and waits for it: inline on the main
    /// thread, else queued. Nothing when the loop has ended or the answer does
    /// not come within timeout.
    template <class T>
    std::optional<T> call(std::function<T()> fn, std::chrono::milliseconds timeout = kDefaultTimeout) {
        if (is_current()) return fn();
        auto result = std::make_shared<std::optional<T>>();
        if (!run_and_wait([fn = std::move(fn), result] { *result = fn(); }, timeout)) return std::nullopt;
        return std::move(*result);
    }

    /// As call() for work without a value; true when it ran.
    bool run_and_wait(std::function<void()> fn, std::chrono::milliseconds timeout = kDefaultTimeout);

    /// The event loop has ended, or its owner goes: drop the queued work and
    /// every later post, release every waiter. Any thread; more than once is
    /// harmless.
    void close();

    /// How long a caller waits for the main thread by default.
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

private:
    // The queued work and the waiters, shared with the queued sources so a
    // source that fires after this object has gone still finds them.
    struct Queue;

    std::thread::id id_;
    std::shared_ptr<Queue> queue_;
};

}  // namespace ravel
