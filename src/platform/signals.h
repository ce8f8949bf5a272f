// Process-wide signal set-up: SIGPIPE ignored, SIGTERM and SIGINT turned into
// a callback on a dedicated thread.
#pragma once

#include <functional>

namespace ravel {

/// Ignores SIGPIPE and blocks SIGTERM and SIGINT in the calling thread (call
/// it on the main thread before any other thread starts, so every thread
/// inherits the mask).
void prepare_process_signals();

/// Starts a thread that waits for SIGTERM or SIGINT and calls on_signal for
/// each one received. The thread lives until the process ends.
void start_exit_signal_thread(std::function<void(int signal)> on_signal);

}  // namespace ravel
