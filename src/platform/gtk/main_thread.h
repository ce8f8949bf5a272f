// MainThread: hands work to the GTK main thread from any thread, and waits
// for answers where a caller needs one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace ravel {

/// The thread that created it is the main thread. Work is queued on GLib's
/// default main context; after close() nothing more is queued and waiting
/// callers give up at once.
class MainThread {
public:
    MainThread();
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

    /// The event loop has ended: drop later work, release every waiter.
    void close();

    /// How long a caller waits for the main thread by default.
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

private:
    struct Pending {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        bool abandoned = false;
    };

    std::thread::id id_;
    std::mutex mutex_;
    bool closed_ = false;
    std::set<std::shared_ptr<Pending>> waiting_;
};

}  // namespace ravel
