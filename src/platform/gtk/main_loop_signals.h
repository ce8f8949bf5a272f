// The GTK shell's way of taking the exit signals: GLib's Unix signal sources
// on the default main context. Nothing is blocked, so every process the
// application starts, WebKit's helper processes included, begins with an
// empty signal mask.
#pragma once

#include <functional>
#include <memory>

#include "platform/signals.h"

namespace ravel {

/// prepare() installs the sources for SIGTERM and SIGINT (before any thread
/// starts, so no signal finds its default action once start-up has begun);
/// signals that arrive before start() are kept and handed over by it.
/// on_signal runs on the thread that iterates the default main context (the
/// main thread).
class MainLoopExitSignals final : public ExitSignals {
public:
    MainLoopExitSignals();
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
