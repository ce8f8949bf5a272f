#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "runtime/panic.h"

namespace ravel {

void prepare_process_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_exit_signal_thread(std::function<void(int signal)> on_signal) {
    std::thread([on_signal = std::move(on_signal)] {
        set_current_thread_name("signals");
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        for (;;) {
            int sig = 0;
            if (::sigwait(&set, &sig) == 0) on_signal(sig);
        }
    }).detach();
}

}  // namespace ravel
