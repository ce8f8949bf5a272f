// Process-wide signal set-up: SIGPIPE ignored, and the exit signals (SIGTERM,
// SIGINT, SIGHUP) taken in the way of the shell that runs.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace ravel {

/// Ignores SIGPIPE for the whole process.
void ignore_sigpipe();

/// How the running shell takes SIGTERM, SIGINT and SIGHUP.
class ExitSignals {
public:
    virtual ~ExitSignals() = default;
    /// Called on the main thread before any other thread starts.
    virtual void prepare() = 0;
    /// Hands each exit signal received, one received since prepare() too, to
    /// on_signal, which may run on any thread. Called once, on the main
    /// thread; the start calls it at once, so that a signal is heard while
    /// the start is under way. The reason when the signals cannot be taken
    /// (a thread of its own that cannot be made).
    virtual std::expected<void, std::string> start(std::function<void(int signal)> on_signal) = 0;
};

/// The headless shell's way: prepare() blocks SIGTERM, SIGINT and SIGHUP in the
/// calling thread, so every thread started after it inherits the mask, and
/// start() starts a thread that waits for them and lives until the process
/// ends. A signal that reaches a thread which unblocked them is handed on to
/// that thread.
class WaitingThreadExitSignals final : public ExitSignals {
public:
    void prepare() override;
    std::expected<void, std::string> start(std::function<void(int signal)> on_signal) override;
};

}  // namespace ravel
