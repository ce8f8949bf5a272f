// The GTK shell's way of taking the exit signals: GLib's Unix signal sources,
// on a main context of their own that a thread of their own runs, so a
// signal is heard whatever the main thread is doing (start-up included).
// Nothing blocks them (what a launcher's mask blocked,
// ExitSignalSet::at_entry unblocked), so every process the application
// starts, WebKit's helper processes included, begins with them unblocked.
#pragma once

#include <functional>
#include <memory>

#include "platform/signals.h"

namespace ravel {

/// prepare() installs the sources for the signals taken (before any thread
/// starts, so no signal finds its default action once start-up has begun);
/// one ignored at entry gets none and stays ignored. Signals that arrive
/// before start() are kept and handed over by it. on_signal runs on the
/// sources' thread, or on the thread that iterates the default main context
/// (the main thread) where no thread could be made for them.
class MainLoopExitSignals final : public ExitSignals {
public:
    explicit MainLoopExitSignals(ExitSignalSet taken);
    ~MainLoopExitSignals() override;
    MainLoopExitSignals(MainLoopExitSignals const&) = delete;
    MainLoopExitSignals& operator=(MainLoopExitSignals const&) = delete;

    void prepare() override;
    std::expected<void, std::string> start(std::function<void(int signal)> on_signal) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ravel
