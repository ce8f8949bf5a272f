#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "runtime/panic.h"
#include "runtime/thread_start.h"

namespace ravel {

namespace {

// The thread that waits for the exit signals. Signals are process-wide, and
// so is this: a library thread that unblocks every signal would otherwise
// take SIGTERM with its default action and end the process without the exit
// sequence.
std::atomic<pthread_t> g_signal_thread{};
std::atomic<bool> g_signal_thread_ready{false};

void forward_to_signal_thread(int sig) {
    if (g_signal_thread_ready.load(std::memory_order_acquire))
        ::pthread_kill(g_signal_thread.load(std::memory_order_acquire), sig);
}

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

ExitSignalSet ExitSignalSet::at_entry() {
    std::vector<int> taken;
    for (int sig : kExitSignals) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        taken.push_back(sig);
    }
    ExitSignalSet set(std::move(taken));
    // A launcher whose own mask blocks them passes it on, and a thread or a
    // child (WebKit's processes too) inherits the mask of the thread that
    // starts it: unblocked here, on the main thread before the application
    // starts a thread, they are unblocked wherever nothing blocks them anew.
    // Only a thread a library's initializer started before main keeps the
    // launcher's mask (WebKit's allocator's scavenger, which starts nothing).
    // One already pending stays blocked until the shell takes the signals
    // (ExitSignals::prepare), so it ends the run through the exit sequence
    // rather than by its default action.
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    for (int sig : set.signals())
        if (sigismember(&pending, sig) != 1) sigaddset(&unblocked, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
    return set;
}

ExitSignalSet ExitSignalSet::all() { return ExitSignalSet({std::begin(kExitSignals), std::end(kExitSignals)}); }

sigset_t ExitSignalSet::as_sigset() const {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals_) sigaddset(&set, sig);
    return set;
}

void ignore_sigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

void WaitingThreadExitSignals::prepare() {
    // An ignored signal is left unblocked: the system drops it when it comes,
    // where a blocked one would be kept for the waiting thread.
    sigset_t set = taken_.as_sigset();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::expected<void, std::string> WaitingThreadExitSignals::start(std::function<void(int signal)> on_signal) {
    if (taken_.signals().empty()) return {};
    auto started = start_thread([on_signal = std::move(on_signal), set = taken_.as_sigset()] {
        set_current_thread_name("signals");
        for (;;) {
            int sig = 0;
            if (::sigwait(&set, &sig) == 0) on_signal(sig);
        }
    });
    if (!started) return std::unexpected(started.error());
    std::thread& waiter = *started;
    g_signal_thread.store(waiter.native_handle(), std::memory_order_release);
    g_signal_thread_ready.store(true, std::memory_order_release);
    waiter.detach();

    // A signal that reaches a thread which does not block it is handed to the
    // waiting thread instead of ending the process.
    struct sigaction forward {};
    forward.sa_handler = forward_to_signal_thread;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    for (int sig : taken_.signals()) ::sigaction(sig, &forward, nullptr);
    return {};
}

}  // namespace ravel
