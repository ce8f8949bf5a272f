// MainThread without a display: what close() does to work still queued on
// GLib's default main context. The context is not iterated here: it may hold
// the sources of the web views of earlier tests, which are not this test's.
#include "platform/gtk/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace ravel::test {
namespace {

using namespace std::chrono_literals;

// What a piece of queued work holds: its destructor queues more work, as an
// unanswered page reply does when it is dropped.
struct Holder {
    MainThread& main;
    std::atomic<int>& posted_after;
    ~Holder() {
        if (main.post([] {})) ++posted_after;
    }
};

// Work queued before close() (from the main thread, from another thread, and
// the work of a call whose caller stopped waiting) is released by close()
// itself, so no later loop can run it, and what it holds may queue again from
// its destructor without blocking; close() refuses later work at once.
TEST(MainThread, CloseDropsTheWorkStillQueued) {
    MainThread main;
    std::atomic<int> ran{0};
    std::atomic<int> posted_after{0};
    auto token = std::make_shared<int>(0);

    EXPECT_TRUE(main.post([&, token, holder = std::make_shared<Holder>(main, posted_after)] { ++ran; }));
    std::optional<int> answer = 0;
    std::thread([&] {
        EXPECT_TRUE(main.post([&, token] { ++ran; }));
        // Nothing iterates the loop: the caller gives up after its wait.
        answer = main.call<int>([&, token] { return ++ran; }, 50ms);
    }).join();
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(token.use_count(), 4) << "three pieces of work are queued";

    main.close();
    EXPECT_EQ(token.use_count(), 1) << "the dropped work is released by close()";
    EXPECT_EQ(posted_after, 0) << "a post from a dropped work's destructor is refused";
    EXPECT_FALSE(main.post([&] { ++ran; }));
    std::thread([&] { answer = main.call<int>([&] { return ++ran; }, 10s); }).join();
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace ravel::test
