// Process-wide signal set-up: SIGPIPE ignored, and the exit signals (SIGTERM,
// SIGINT, SIGHUP) taken in the way of the shell that runs, save those the
// process was started with ignored; those it was started with blocked are
// unblocked first.
#pragma once

#include <signal.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace ravel {

/// Ignores SIGPIPE for the whole process.
void ignore_sigpipe();

/// The exit signals the process takes: SIGTERM, SIGINT and SIGHUP, less each
/// one whose disposition was "ignored" when the process began (SIGHUP under
/// nohup, SIGINT of a background job of a shell without job control): what
/// the launcher ignored stays ignored, never blocked, waited for or handled.
/// What it only blocked is taken like the rest.
class ExitSignalSet {
public:
    /// Read from the dispositions the process has now; the signals taken are
    /// unblocked in the calling thread, since a launcher's mask may block
    /// them and every thread and child inherits it (the headless's prepare()
    /// blocks them again for its waiting thread), but for one already
    /// pending, which stays blocked until prepare() takes it (the window's
    /// unblocks it there). Called once at entry, on
    /// the main thread before the application starts a thread or installs a
    /// handler, and carried from there.
    static ExitSignalSet at_entry();
    /// All three, whatever the dispositions.
    static ExitSignalSet all();

    /// The signals taken, in the order SIGTERM, SIGINT, SIGHUP.
    std::vector<int> const& signals() const { return signals_; }
    /// The signals taken as a signal set.
    sigset_t as_sigset() const;

private:
    explicit ExitSignalSet(std::vector<int> signals) : signals_(std::move(signals)) {}
    std::vector<int> signals_;
};

/// How the running shell takes the exit signals of its ExitSignalSet.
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

/// The headless shell's way: prepare() blocks the signals taken in the
/// calling thread, so every thread started after it inherits the mask, and
/// start() starts a thread that waits for them and lives until the process
/// ends. A signal that reaches a thread which unblocked them is handed on to
/// that thread.
class WaitingThreadExitSignals final : public ExitSignals {
public:
    explicit WaitingThreadExitSignals(ExitSignalSet taken) : taken_(std::move(taken)) {}
    void prepare() override;
    std::expected<void, std::string> start(std::function<void(int signal)> on_signal) override;

private:
    ExitSignalSet taken_;
};

}  // namespace ravel
