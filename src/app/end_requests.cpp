/*
 * Joins a request to end with the shell that can act on it, in whichever order the two arrive,
 * with one mutex over the reason and the shell pointer.
 */
#include "app/end_requests.h"

#include <signal.h>

#include <fmt/format.h>

#include "platform/shell.h"

namespace ravel {

void EndRequests::request(std::string why) {
    std::lock_guard lock(mutex_);
    // exchange returns the old value, so after "SIGTERM" a later "SIGINT" finds true and leaves
    // why_ alone.
    if (!requested_.exchange(true, std::memory_order_acq_rel)) why_ = std::move(why);
    if (shell_) shell_->request_exit(0);
}

std::string EndRequests::why() const {
    std::lock_guard lock(mutex_);
    return why_;
}

void EndRequests::hand_to(Shell& shell) {
    std::lock_guard lock(mutex_);
    shell_ = &shell;
    if (requested_.load(std::memory_order_acquire)) shell.request_exit(0);
}

void EndRequests::forget_shell() {
    std::lock_guard lock(mutex_);
    shell_ = nullptr;
}

std::string exit_signal_text(int signal) {
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return fmt::format("signal {}", signal);
    }
}

}  // namespace ravel
