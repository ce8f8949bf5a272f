/*
 * Drives the splash through a fake window that writes each call into a log shared with the test.
 * PlatformSplash clamps and stores the progress, then shows it directly on the main thread or
 * posts the showing there from another thread. Posted work sits in the log's queue until drain()
 * runs it, either called by the test or from within a pump. NativeSplash is the handle on top: its
 * copies share one closed state, and it also works with no window behind it.
 */
#include "splash/native_splash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>

#include "splash/paint.h"
#include "support/sync.h"

namespace ravel {
namespace {

// A splash window that records what it is asked to do. The test thread is
// its main thread; work posted from elsewhere waits until drain().
struct FakeWindowLog {
    // Guards the fields below, as worker threads post work while the test's thread pumps. Tests
    // read without it only where no other thread is running.
    std::mutex mutex;
    std::vector<std::pair<float, std::string>> shown;
    int pumps = 0;
    int hides = 0;
    std::deque<std::function<void()>> queued;
    bool pump_runs_queued = false;  ///< a pump runs the queued work, as a main loop's would
};

// Declared ahead of its body because FakeWindow::pump() calls it.
void drain(FakeWindowLog& log);

class FakeWindow final : public SplashWindow {
public:
    explicit FakeWindow(std::shared_ptr<FakeWindowLog> log) : log_(std::move(log)) {}
    bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
    void post_to_main(std::function<void()> fn) override {
        std::lock_guard lock(log_->mutex);
        log_->queued.push_back(std::move(fn));
    }
    void show_progress(float percent, std::string const& label) override {
        std::lock_guard lock(log_->mutex);
        log_->shown.emplace_back(percent, label);
    }
    void hide() override {
        std::lock_guard lock(log_->mutex);
        ++log_->hides;
    }
    void pump() override {
        // The flag is copied out so that the lock is released before drain(), which takes the same
        // non-recursive mutex and would deadlock under it.
        bool run_queued;
        {
            std::lock_guard lock(log_->mutex);
            ++log_->pumps;
            run_queued = log_->pump_runs_queued;
        }
        if (run_queued) drain(*log_);
    }

private:
    std::shared_ptr<FakeWindowLog> log_;
    // Set at construction, so whichever thread builds the window counts as the main thread.
    std::thread::id main_ = std::this_thread::get_id();
};

// Runs the queued work in the order it was posted, until the queue is empty; work posted by a
// function run here is picked up by the same loop.
void drain(FakeWindowLog& log) {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(log.mutex);
            if (log.queued.empty()) return;
            fn = std::move(log.queued.front());
            log.queued.pop_front();
        }
        // Called with the lock released: the work ends in show_progress() or hide(), which lock
        // the mutex themselves.
        fn();
    }
}

struct SplashTest : ::testing::Test {
    std::shared_ptr<FakeWindowLog> log = std::make_shared<FakeWindowLog>();
    // The window is handed over to the splash, so the shared log is the test's only way to see
    // what it did.
    std::shared_ptr<PlatformSplash> platform = std::make_shared<PlatformSplash>(std::make_unique<FakeWindow>(log));
};

TEST_F(SplashTest, ProgressNeverMovesBackAndStaysWithinBounds) {
    struct Step {
        float percent;
        char const* label;
        float stored;
    };
    float const nan = std::numeric_limits<float>::quiet_NaN();
    float const inf = std::numeric_limits<float>::infinity();
    // The stored value is a running maximum within 0 to 100: -5 becomes 0, 50 after 60 leaves 60,
    // and 150 becomes 100. Infinity is ignored like NaN, not cut to 100.
    Step const steps[] = {
        {-5.0f, "a", 0.0f}, {60.0f, "b", 60.0f}, {50.0f, "c", 60.0f}, {nan, "d", 60.0f},
        {inf, "e", 60.0f},  {150.0f, "", 100.0f},
    };
    for (auto const& s : steps) {
        platform->set_progress(s.label, s.percent);
        EXPECT_EQ(platform->progress(), s.stored) << s.label;
    }
    // A step that doesn't move the bar still reaches the window, since its label may be new.
    ASSERT_EQ(log->shown.size(), std::size(steps));
    // The bar shows the stored value; each label (empty ones too) is passed
    // on for the window to apply.
    EXPECT_EQ(log->shown[2], (std::pair<float, std::string>{60.0f, "c"}));
    EXPECT_EQ(log->shown[5], (std::pair<float, std::string>{100.0f, ""}));
}

TEST_F(SplashTest, PumpsOnlyUntilTheEventLoopTakesOver) {
    platform->set_progress("one", 4);
    platform->set_progress("two", 9);
    EXPECT_EQ(log->pumps, 2);
    platform->end_pumping();
    // Still shown after end_pumping(), but without a pump, so the count stays at 2.
    platform->set_progress("three", 28);
    EXPECT_EQ(log->pumps, 2);
    EXPECT_EQ(log->shown.back().second, "three");
}

TEST_F(SplashTest, CallsFromOtherThreadsAreQueuedToTheMainThread) {
    // join() orders the thread's writes before the unlocked reads that follow.
    std::thread([&] {
        platform->set_progress("from a task", 40);
        platform->close();
    }).join();
    EXPECT_TRUE(log->shown.empty());
    EXPECT_EQ(log->hides, 0);
    // The value is stored at once on the calling thread; only the showing waits for drain().
    EXPECT_EQ(platform->progress(), 40.0f);
    drain(*log);
    ASSERT_EQ(log->shown.size(), 1u);
    EXPECT_EQ(log->shown[0], (std::pair<float, std::string>{40.0f, "from a task"}));
    EXPECT_EQ(log->pumps, 0) << "queued updates never pump";
    EXPECT_EQ(log->hides, 1);
}

// Work that blocks start-up runs elsewhere while the main thread keeps the
// window pumped: what the work shows appears while it still runs, what it
// showed last before paint_while returns, and what it throws comes out here.
TEST_F(SplashTest, WorkElsewhereIsShownWhileItRuns) {
    // Without this a pump would leave the posted updates in the queue, and the wait for "waiting"
    // below would run out.
    log->pump_runs_queued = true;
    NativeSplash splash(platform);
    auto last_label = [&] {
        std::lock_guard lock(log->mutex);
        return log->shown.empty() ? std::string() : log->shown.back().second;
    };
    splash.paint_while([&] {
        splash.set_progress("waiting", 19);
        // Polled from inside the work, so it succeeds only if the window is pumped before the work
        // returns.
        EXPECT_TRUE(test::eventually([&] { return last_label() == "waiting"; }, std::chrono::seconds(30)))
            << "the window was not pumped while the work ran";
    });
    // This work ends right after posting, so its update can still be queued at that point and has
    // to be run before paint_while returns.
    splash.paint_while([&] { splash.set_progress("last", 19); });
    EXPECT_EQ(last_label(), "last");
    EXPECT_THROW(splash.paint_while([] { throw std::runtime_error("failed"); }), std::runtime_error);
    bool ran = false;
    NativeSplash().paint_while([&] { ran = true; });
    EXPECT_TRUE(ran) << "without a window the work runs all the same";
}

TEST_F(SplashTest, TheSplashClosesOnceAndThenIgnoresProgress) {
    NativeSplash splash(platform);
    NativeSplash copy = splash;  // the SplashState handle
    EXPECT_TRUE(splash.is_open());
    // Either handle may close; the first call returns true and hides the window, and the other
    // handle then gets false.
    EXPECT_TRUE(copy.close_once());
    EXPECT_FALSE(splash.close_once());
    EXPECT_FALSE(splash.is_open());
    EXPECT_EQ(log->hides, 1);
    splash.set_progress("late", 90);
    EXPECT_TRUE(log->shown.empty());
}

TEST(NativeSplash, AnAbsentSplashDoesNothing) {
    NativeSplash none;
    EXPECT_FALSE(none.is_open());
    none.set_progress("x", 50);
    none.end_pumping();
    // The single close is counted even with no window to hide.
    EXPECT_TRUE(none.close_once());
    EXPECT_FALSE(none.close_once());

    // A factory that returns null and an empty factory both give a handle that isn't open.
    NativeSplash refused = NativeSplash::show_localized([](SplashContent const&) { return nullptr; }, "1.0", "s");
    EXPECT_FALSE(refused.is_open());
    EXPECT_FALSE(NativeSplash::show_localized({}, "1.0", "s").is_open());
}

TEST(NativeSplash, ShowHandsThePlatformItsImagesAndPaintsOnce) {
    auto log = std::make_shared<FakeWindowLog>();
    SplashContent seen;
    NativeSplash splash = NativeSplash::show_localized(
        [&](SplashContent const& content) {
            seen = content;
            return std::make_unique<FakeWindow>(log);
        },
        "1.35.0", "Starting…");
    EXPECT_TRUE(splash.is_open());
    // The pump comes from showing itself, before there is any progress to report.
    EXPECT_EQ(log->pumps, 1);
    EXPECT_EQ(seen.version_text, "1.35.0");
    EXPECT_EQ(seen.status_text, "Starting…");
    auto panel = paint::decode_png(seen.background_png);
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->width, 840u);
    EXPECT_EQ(panel->height, 560u);
    auto logo = paint::decode_png(seen.logo_png);
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->width, 256u);
    // The first four bytes are the red, green, blue and alpha of the top-left pixel, which lies
    // outside the rounded corner.
    EXPECT_EQ(logo->pixels[3], 255) << "the logo is composited to an opaque image";
    EXPECT_EQ(logo->pixels[0], 0x13) << "its corner shows the background";
}

}  // namespace
}  // namespace ravel
