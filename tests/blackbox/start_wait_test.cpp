// The start's wait for a git a killed application left running, as a user
// meets it: an end asked for during the wait (SIGTERM, SIGINT, SIGHUP, the
// end of standard input) ends the start at once, leaving the wait to the next
// start, which settles everything; a second start of the same data folder
// that waits for the first one's settlement says so, and finds done what the
// first one did; a signal the launcher ignored stays ignored, one it blocked
// is taken.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_info.h"
#include "support/harness.h"
#include "support/held_killed_merge.h"
#include "support/ignored_signals.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous for a loaded machine: each wait ends as soon as its event comes.
constexpr auto kEventDeadline = 60s;
// An end asked for is honoured within about a second; a start that waited
// for the held merge instead would take two minutes.
constexpr auto kEndWithin = 5s;

constexpr char const* kWaitPrinted = "git run(s) of an earlier run to end";
constexpr char const* kWaitShown = "Waiting for 1 Git run of the last session (up to 2 min)";

bool ready_line(Json const& line) { return line.contains("ready"); }

struct StartWait : ::testing::Test {
    TempDir dir;

    Harness::Options options(bool wait_ready = false, std::vector<std::string> launcher = {}) {
        return {.data_dir = dir / "data",
                .home = dir / "home",
                .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}, {"RAVELTHORN_HEADLESS_SPLASH", "1"}},
                .wait_ready = wait_ready,
                .launcher = std::move(launcher)};
    }

    std::string log() const {
        return read_text(dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log");
    }

    // Waits until the start's splash names its wait for the held git.
    static bool shows_the_wait(Harness& h) {
        return h
            .wait_for(
                [](Json const& line) {
                    return line.contains("splash") && line["splash"].value("status", "") == kWaitShown;
                },
                kEventDeadline)
            .has_value();
    }
};

// Each end asked for while the start waits for the held merge ends it at
// once with 0, never ready, and the log says where it stopped; the git it
// waited for runs on for the next start, which waits for it again. Once the
// hook lets git go, the last start settles the merge wholly.
TEST_F(StartWait, AnEndAskedForDuringTheWaitEndsTheStartAndTheNextStartSettlesWhatItLeft) {
    HeldMergeOfAKilledApplication held(dir.path(), options());
    ASSERT_TRUE(held.kill_while_held());
    std::size_t const records = held.recorded_writes();
    ASSERT_GT(records, 0u);
    struct Case {
        int signal;       // 0: the end of standard input
        char const* why;  // as the log names it
    } const cases[] = {
        {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {0, "the end of standard input"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        Harness h(options());
        ASSERT_TRUE(shows_the_wait(h)) << h.stderr_text();
        auto const asked = std::chrono::steady_clock::now();
        int const code = c.signal ? h.signal_and_wait(c.signal, kEventDeadline) : h.close_and_wait(kEventDeadline);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, kEndWithin);
        EXPECT_EQ(code, 0) << h.stderr_text();
        EXPECT_FALSE(h.wait_for(ready_line, 1s)) << "the ended start went on";
        std::string const said = std::string("[startup] The start was ended by ") + c.why +
                                 " during the wait for 1 git run(s) of an earlier run";
        EXPECT_NE(h.stderr_text().find(said), std::string::npos) << h.stderr_text();
        std::string const logged = log();
        EXPECT_NE(logged.rfind(said), std::string::npos) << logged;
        // The start's header comes first in its block.
        std::size_t const header = logged.rfind(std::string(kAppName) + " " + std::string(kAppVersion) + " starting");
        EXPECT_LT(header, logged.rfind(kWaitPrinted)) << logged;
        EXPECT_TRUE(held.runs()) << "the held git is the next start's to wait for";
        EXPECT_EQ(held.recorded_writes(), records) << "the ended start recovered a write";
        EXPECT_FALSE(fs::exists(dir / "data" / "ravelthorn.db.clean")) << "the killed run's end is the next start's to tell";
    }

    held.release();
    Harness next(options());
    ASSERT_TRUE(next.wait_for(ready_line, kEventDeadline)) << next.stderr_text();
    EXPECT_FALSE(held.runs());
    EXPECT_TRUE(held.merged());
    EXPECT_FALSE(fs::exists(held.repo().path() / ".git" / "index.lock"));
    EXPECT_EQ(held.recorded_writes(), 0u);
    EXPECT_EQ(next.close_and_wait(), 0);
}

// Started with a signal ignored (SIGHUP under nohup, SIGINT and SIGQUIT as a
// background job), the application keeps it ignored. Given during the wait
// it does not end the start: the SIGTERM sent after it does, and is the one
// named (the first end request is). Once the start is done the signal finds
// nothing that takes it, and the application answers on; the other end
// requests end it as before. Started with SIGTERM and SIGINT blocked by the
// launcher's mask instead, it ignores nothing and SIGTERM ends it as ever.
// Each of signals is ignored by pid, and neither caught nor kept blocked for
// a thread that waits for it.
void expect_ignored(pid_t pid, std::vector<int> const& signals) {
    auto const dispositions = signal_dispositions(pid);
    ASSERT_TRUE(dispositions);
    for (int sig : signals) {
        EXPECT_TRUE(dispositions->ignores(sig)) << strsignal(sig);
        EXPECT_FALSE(dispositions->catches(sig)) << strsignal(sig);
        EXPECT_FALSE(dispositions->blocks(sig)) << strsignal(sig);
    }
}

TEST_F(StartWait, ASignalIgnoredAtEntryStaysIgnoredDuringTheWaitAndOnceUp) {
    HeldMergeOfAKilledApplication held(dir.path(), options());
    ASSERT_TRUE(held.kill_while_held());
    struct Case {
        char const* name;
        std::vector<std::string> launcher;
        std::vector<int> ignored;
    } const cases[] = {
        {"under nohup", under_nohup(), {SIGHUP}},
        {"as a background job", as_a_background_job(), {SIGINT, SIGQUIT}},
        {"with SIGTERM and SIGINT blocked", with_term_and_int_blocked(), {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(options(false, c.launcher));
        ASSERT_TRUE(shows_the_wait(h)) << h.stderr_text();
        expect_ignored(h.pid(), c.ignored);
        for (int sig : c.ignored) ::kill(h.pid(), sig);
        EXPECT_EQ(h.signal_and_wait(SIGTERM, kEventDeadline), 0) << h.stderr_text();
        EXPECT_NE(h.stderr_text().find("[startup] The start was ended by SIGTERM during the wait"), std::string::npos)
            << h.stderr_text();
        EXPECT_TRUE(held.runs());
    }

    held.release();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(options(true, c.launcher));
        expect_ignored(h.pid(), c.ignored);
        for (int sig : c.ignored) ::kill(h.pid(), sig);
        EXPECT_TRUE(h.call("frontend_ready", Json::object()).contains("ok")) << h.stderr_text();
        EXPECT_EQ(h.signal_and_wait(SIGTERM, kEventDeadline), 0) << h.stderr_text();
    }
    EXPECT_TRUE(held.merged());
}

// Two starts of one data folder while the held merge runs: the second one
// waits for the first one's settlement and shows it as the first one does,
// with the same texts and bound; once the hook lets git go, one of them
// settles the merge and the other says so, never that it left a record for
// later.
TEST_F(StartWait, ASecondStartThatWaitsForTheFirstSaysSoAndFindsItsWorkDone) {
    HeldMergeOfAKilledApplication held(dir.path(), options());
    ASSERT_TRUE(held.kill_while_held());
    Harness first(options());
    ASSERT_TRUE(shows_the_wait(first)) << first.stderr_text();
    Harness second(options());
    ASSERT_TRUE(shows_the_wait(second)) << second.stderr_text();
    EXPECT_TRUE(
        eventually([&] { return second.stderr_text().find(kWaitPrinted) != std::string::npos; }, kEventDeadline))
        << second.stderr_text();
    EXPECT_TRUE(held.runs());

    held.release();
    for (Harness* h : {&first, &second}) {
        ASSERT_TRUE(h->wait_for(ready_line, kEventDeadline)) << h->stderr_text();
        EXPECT_EQ(h->stderr_text().find(": left for later"), std::string::npos) << h->stderr_text();
    }
    EXPECT_NE(second.stderr_text().find("settled_elsewhere: 1"), std::string::npos) << second.stderr_text();
    EXPECT_FALSE(held.runs());
    EXPECT_TRUE(held.merged());
    EXPECT_EQ(held.repo().git({"rev-list", "--count", "--merges", "HEAD"}), "1");
    EXPECT_EQ(held.recorded_writes(), 0u);
    EXPECT_EQ(first.close_and_wait(), 0);
    EXPECT_EQ(second.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
