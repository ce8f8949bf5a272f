// The window's exit signals without a display: their sources run on a
// context and thread of their own, which their end stops whatever that
// thread has got to.
#include "platform/gtk/main_loop_signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace ravel {
namespace {

using namespace std::chrono_literals;

// Ended right after prepare(), before its thread may have begun to run the
// loop: the end still stops the thread (a quit that came before the loop ran
// would leave it running for good, and the end waiting for it).
TEST(MainLoopExitSignals, EndedAtOnceAfterPrepareStopsItsThread) {
    for (int i = 0; i < 50; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        // Not std::async: a future of its own would wait for a hung end.
        std::thread([done] {
            {
                MainLoopExitSignals signals(ExitSignalSet::all());
                signals.prepare();
            }
            done->set_value();
        }).detach();
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "end " << i << " waits for its thread";
    }
}

}  // namespace
}  // namespace ravel
