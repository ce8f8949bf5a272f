// The watch of the input's end during the start: a driver gone with nothing
// left unread is heard at once; calls it sent before it went stay unread for
// the shell, which answers them and then meets the end itself.
#include "platform/input_end_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/sync.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;

TEST(InputEndWatch, TheWritersEndIsHeardOnlyWithNothingLeftUnread) {
    for (bool unread : {false, true}) {
        SCOPED_TRACE(unread ? "calls left unread" : "nothing left unread");
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        std::atomic<int> ends{0};
        {
            InputEndWatch watch(fds[0], [&] { ++ends; });
            std::string const call = "{\"id\":1,\"cmd\":\"x\"}\n";
            if (unread) ASSERT_EQ(::write(fds[1], call.data(), call.size()), static_cast<ssize_t>(call.size()));
            // Still open: no end.
            EXPECT_FALSE(test::eventually([&] { return ends > 0; }, 100ms));
            ::close(fds[1]);
            if (unread) {
                // Its chance to be heard, which it must not be.
                EXPECT_FALSE(test::eventually([&] { return ends > 0; }, 200ms));
            } else {
                EXPECT_TRUE(test::eventually([&] { return ends > 0; }, 10s));
            }
        }
        EXPECT_EQ(ends.load(), unread ? 0 : 1);
        char buf[64];
        EXPECT_EQ(::read(fds[0], buf, sizeof buf) > 0, unread) << "the watch read the input";
        ::close(fds[0]);
    }
}

}  // namespace
}  // namespace ravel
