/*
 * Sends frontend_ready through a dispatcher to a fake shell and checks what it does to the
 * start-up recovery flag and the main window. ready() waits for the reply, so the command's
 * effects can be checked as soon as it returns.
 */
#include "splash/splash_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "app_state/app_state.h"
#include "app_state/startup_recovery.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "support/fake_shell.h"
#include "support/reply_recorder.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;

// frontend_ready against the application state's start-up recovery flag.
struct FrontendReadyTest : ::testing::Test {
    test::TempDir dir;
    test::FakeShell shell{dir.path(), dir.path()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>(nullptr);
    CommandRegistry registry;
    TaskPool pool{TaskPool::Options{.name = "test", .core_threads = 1}};
    Dispatcher dispatcher{registry, shell, pool};
    test::ReplyRecorder replies;

    void SetUp() override {
        shell.states().manage(state);
        register_splash_commands(registry);
    }

    // A missing answer also comes back as null, so it is the expectation on ok that tells it from
    // a command that answered null.
    Json ready(std::string const& id, Json args) {
        dispatcher.dispatch_or_refuse(replies.invocation(id, "frontend_ready", std::move(args)));
        auto answer = replies.wait_for(id);
        EXPECT_TRUE(answer && answer->ok);
        return answer ? answer->value : Json();
    }
};

TEST_F(FrontendReadyTest, OnlyACompletedRecoveryWakesTheWaitersAndOnlyOnce) {
    StartupRecovery& recovery = *state->startup_session_recovery;
    EXPECT_EQ(ready("absent", Json::object()), nullptr);
    EXPECT_EQ(ready("false", {{"startupSessionRecoveryComplete", false}}), nullptr);
    EXPECT_FALSE(recovery.is_complete());
    EXPECT_EQ(shell.fake_window("main")->is_visible(), true);  // revealed all the same

    // The thread may begin to wait before or after the report below; either way join() returns
    // only once the completed recovery lets it go.
    std::thread waiter([&] { state->wait_for_startup_session_recovery(); });
    ready("true", {{"startupSessionRecoveryComplete", true}});
    waiter.join();
    EXPECT_TRUE(recovery.is_complete());

    // A second report changes nothing and wakes nobody.
    auto later = recovery.notifier().waiter();
    ready("again", {{"startupSessionRecoveryComplete", true}});
    EXPECT_FALSE(later.wait_for(10ms));
    EXPECT_TRUE(recovery.is_complete());
    // One focus for each of the four calls, whatever it reported.
    EXPECT_EQ(shell.fake_window("main")->focus_count(), 4);
}

}  // namespace
}  // namespace ravel
