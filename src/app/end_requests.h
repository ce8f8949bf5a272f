// What asks the application to end, from the first moment of its start: the
// exit signals, the end of the headless program's input, the window
// system's close of the splash. Until the shell runs, a request ends the
// start at the next point where it may stop (run_crash_recovery); once the
// shell is handed over, it asks the shell for the exit sequence.
//
// A start ended that way ends with 0 and says in the log where it stopped;
// nothing after that point runs, the next start settles the rest from the
// beginning, and the clean-shutdown marker is put back as this start found
// it. Elsewhere the start goes on (its other steps are short) and the
// request reaches the shell once it runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace ravel {

class Shell;

/// The requests to end the application; callable from any thread.
class EndRequests {
public:
    /// Notes a request (why names it: "SIGTERM", "the end of standard
    /// input"…; the first one's is kept) and, once a shell was handed over,
    /// asks it to exit with 0.
    void request(std::string why);
    /// Whether a request came.
    bool requested() const { return requested_.load(std::memory_order_acquire); }
    /// What the first request was.
    std::string why() const;
    /// Hands later requests to shell; one that came before is handed at once.
    void hand_to(Shell& shell);
    /// Requests reach no shell from now on (called before the shell goes).
    void forget_shell();

private:
    mutable std::mutex mutex_;
    std::atomic<bool> requested_{false};
    std::string why_;
    Shell* shell_ = nullptr;
};

/// Forgets the shell when the scope that declared it after the shell ends.
struct ShellHandOver {
    std::shared_ptr<EndRequests> requests;
    ~ShellHandOver() { requests->forget_shell(); }
};

/// An exit signal as a request names it: "SIGTERM", "SIGINT", "SIGHUP", or
/// "signal {number}".
std::string exit_signal_text(int signal);

}  // namespace ravel
