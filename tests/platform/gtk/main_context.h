// Test helper for code that queues work on GLib's default main context.
#pragma once

#include <glib.h>

#include <chrono>

namespace ravel::test {

/// Runs the default main context until nothing is ready, or for at most ten
/// seconds when something keeps it busy.
inline void drain_main_context() {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
}

}  // namespace ravel::test
