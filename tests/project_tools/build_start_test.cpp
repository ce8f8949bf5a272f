/*
 * Runs real shell commands through start_build and follows each run from its reservation to its
 * end, be it by its own exit, a cancel or the close of a session. A pool task settles the exit
 * while the test thread stops runs, so both may reach the end at once; the cases fix who announces
 * it. The shared state holds the run, the ledger holds a record while the process group lives, and
 * the fake shell collects the events. The ledger's switches force failures and orderings that
 * timing alone would rarely give.
 */
#include "project_tools/build_start.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "agents/ledger_registrar.h"
#include "app_state/app_state.h"
#include "project_tools/build_shutdown.h"
#include "runtime/task_pool.h"
#include "storage/database.h"
#include "support/fake_shell.h"
#include "support/switchable_ledger.h"
#include "support/sync.h"
#include "support/private_home.h"
#include "support/ledger_records.h"
#include "support/temp_dir.h"

// Builds of real shell commands, with the ledger in the test's own data
// directory.

namespace ravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

class Builds : public ::testing::Test {
protected:
    // As a subreaper this process inherits the orphans of a killed shell, so that TearDown can
    // reap them. The data directory must be set before a build starts, or its record would land
    // outside the folder that ledger_records counts.
    void SetUp() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        work = fs::canonical(dir.path());
        auto db = Database::open((dir / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
    }
    void TearDown() override {
        // Cancelling an entry that has ended or never began succeeds and does nothing, so both
        // names can be tried after each test and the results dropped.
        for (auto const& entry : {"e", "e2"}) (void)cancel_build(shell, *state, *ledger, entry);
        // A run task outlives its cancel by its own settlement; it uses the
        // state and the shell, so they may go only once it has ended.
        EXPECT_TRUE(eventually([&] { return pool.idle_count() == pool.thread_count(); }, 30s));
        int status;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        ::unsetenv("RAVELTHORN_APP_DATA_DIR");
    }

    std::expected<void, std::string> start(std::string const& command, std::string entry = "e",
                                           std::string session = "s1", std::optional<fs::path> where = {}) {
        return start_build(shell, pool, *state, ledger,
                           BuildStartRequest{session, entry, command, (where ? *where : work).string()});
    }
    std::optional<BuildStatusDto> status(std::string const& entry = "e") { return build_status(*state, entry); }
    std::vector<Json> completes() {
        std::vector<Json> out;
        for (auto const& e : shell.events("build-complete")) out.push_back(e.payload);
        return out;
    }
    // Turns true when the status leaves running. The completion event may come a moment later, so
    // tests that read events wait for them separately.
    bool ended(std::string const& entry = "e") {
        return eventually([&] {
            auto s = status(entry);
            return s && s->status != "running";
        });
    }
    std::size_t ledger_records() { return test::ledger_record_count(dir / "data"); }

    test::PrivateRavelthornHome home;  // the repository write lock stays out of the real home
    test::TempDir dir;
    fs::path work;
    // Members are destroyed in reverse order, so the ledger, state and shell go before the pool.
    // That is why the pool must be idle by the end of TearDown.
    TaskPool pool{TaskPool::Options{.name = "build-test"}};
    test::FakeShell shell;
    std::shared_ptr<AppState> state;
    std::shared_ptr<test::SwitchableLedger> ledger = std::make_shared<test::SwitchableLedger>();
};

TEST_F(Builds, StreamsLinesAndCompletesOnceWithTheExitCode) {
    // One line goes to each stream and both must reach the log. Their relative order is not fixed,
    // so the checks count the lines and do not compare them.
    ASSERT_TRUE(start("echo '   Compiling app'; echo 'Finished release' >&2; exit 0"));
    ASSERT_TRUE(ended());
    ASSERT_TRUE(shell.wait_for_events("build-complete", 1));
    auto s = status();
    EXPECT_EQ(s->status, "success");
    EXPECT_EQ(s->exit_code, 0);
    EXPECT_EQ(s->recent_log.size(), 2u);
    EXPECT_EQ(completes().front().dump(),
              R"({"sessionId":"s1","entryId":"e","success":true,"exitCode":0,"artifactPath":null})");

    // Several progress events may carry the same last line, so neighbouring repeats are folded
    // before counting.
    std::vector<std::string> lines;
    for (auto const& e : shell.events("build-progress"))
        if (lines.empty() || lines.back() != e.payload["lastLine"]) lines.push_back(e.payload["lastLine"]);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(ledger_records(), 0u);

    // Exit statuses and signals.
    struct Case {
        char const* command;
        Json exit_code;
    } const cases[] = {{"exit 3", 3}, {"kill -9 $$", nullptr}};
    for (auto const& c : cases) {
        // Events pile up over the whole test, so each case waits for one more than it found. The
        // shell that kills itself has no exit code, which arrives as null, and still counts as
        // failed.
        std::size_t const before = completes().size();
        ASSERT_TRUE(start(c.command, "e2"));
        ASSERT_TRUE(ended("e2"));
        ASSERT_TRUE(eventually([&] { return completes().size() == before + 1; }));
        EXPECT_EQ(completes().back()["success"], false);
        EXPECT_EQ(completes().back()["exitCode"], c.exit_code) << c.command;
        EXPECT_EQ(status("e2")->status, "failed");
    }
}

TEST_F(Builds, AMissingWorkingFolderFailsTheReservedRun) {
    // The entry is reserved before the process is started, so a failed launch still leaves a run
    // to read and announces its end, with the same text the caller receives.
    auto started = start("true", "e", "s1", work / "absent");
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("failed to start build: ")) << started.error();
    auto s = status();
    EXPECT_EQ(s->status, "failed");
    EXPECT_EQ(s->phase, "Error");
    EXPECT_EQ(s->last_line, started.error());
    ASSERT_EQ(completes().size(), 1u);
    EXPECT_EQ(completes()[0]["exitCode"], nullptr);
}

TEST_F(Builds, ARefusedRegistrationStopsTheFreshGroupAndEndsTheRun) {
    ledger->registrations_fail = true;
    auto started = start("exec sleep 30");  // one process: nothing is left to a reaper
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "failed to register build process group: ledger is read-only");
    EXPECT_EQ(status()->status, "failed");
    EXPECT_EQ(completes().size(), 1u);
}

TEST_F(Builds, ASecondStartOfARunningEntryStartsNothing) {
    ASSERT_TRUE(start("sleep 30"));
    // Starting an entry that already runs is reported as success, but the command is not run: the
    // first run stays and no completion is sent.
    ASSERT_TRUE(start("echo second"));
    EXPECT_EQ(status()->status, "running");
    EXPECT_TRUE(completes().empty());
}

TEST_F(Builds, CancelStopsTheGroupAndOnlyTheCancelAnnouncesTheEnd) {
    // A background child keeps the output open: the run lasts until cancelled.
    ASSERT_TRUE(start("sleep 30 & echo started; exit 0"));
    ASSERT_TRUE(eventually([&] { return status()->last_line == "started"; }));
    EXPECT_EQ(ledger_records(), 1u);

    ASSERT_TRUE(cancel_build(shell, *state, *ledger, "e"));
    auto s = status();
    EXPECT_EQ(s->status, "failed");
    EXPECT_EQ(s->phase, "Cancelled");
    EXPECT_EQ(s->last_line, "Build cancelled after its process group stopped.");
    EXPECT_EQ(s->exit_code, std::nullopt);
    EXPECT_EQ(ledger_records(), 0u);
    // The run task notices the end and must stay silent.
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == pool.thread_count(); }, 30s));
    ASSERT_EQ(completes().size(), 1u);
    EXPECT_EQ(completes()[0]["success"], false);

    EXPECT_TRUE(cancel_build(shell, *state, *ledger, "e"));  // an ended run
    EXPECT_TRUE(cancel_build(shell, *state, *ledger, "unknown"));
    EXPECT_EQ(completes().size(), 1u);
}

TEST_F(Builds, ACancelWhileTheRunSettlesItsExitWaitsForIt) {
    // The run task holds the record's claim while it settles the command's
    // own exit; a cancel arriving meanwhile waits for it and stops nothing
    // more, and the run ends once.
    ledger->hold_next_settlement = true;
    // The hold has to be set first, since this command ends at once. The wait that follows then
    // proves that the run task is inside its settlement when the cancel arrives.
    ASSERT_TRUE(start("exit 0"));
    ASSERT_TRUE(eventually([&] { return ledger->held_settlements.load() == 1; }));

    auto cancelled = cancel_build(shell, *state, *ledger, "e");
    ASSERT_TRUE(cancelled) << cancelled.error();
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == pool.thread_count(); }, 30s));
    // Whether the run ends as success or as cancelled is left open here; what counts is one
    // ending, one event and no record left.
    EXPECT_NE(status()->status, "running");
    EXPECT_EQ(completes().size(), 1u);
    EXPECT_EQ(ledger_records(), 0u);
}

TEST_F(Builds, AStoppedRunIsCancelledEvenWhenItsTaskSettlesTheExitFirst) {
    // The stop's kill wakes the run task, which may settle the exit before
    // the stop gets to it: the run is still the stop's to end, as cancelled,
    // announced by the cancel alone and by a session's close not at all.
    struct Case {
        char const* name;
        bool by_cancel;
        std::size_t completes;
    } const cases[] = {{"cancel", true, 1}, {"session close", false, 0}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t const before = completes().size();
        // Counts are taken afresh for each case. If n exits have been settled so far, the stop is
        // made to wait for n + 1, which lets the run task settle this run's exit first.
        int const settled = ledger->exit_settlements.load();
        ASSERT_TRUE(start("sleep 30"));
        ledger->shutdowns_wait_for_settlements = settled + 1;
        auto stopped = c.by_cancel ? cancel_build(shell, *state, *ledger, "e")
                                   : close_builds_for_session_or_worktree(*state, *ledger, "s1", std::nullopt);
        // Reset before the assertion, because a failed one leaves the test and TearDown's cancels
        // would still find the switch set.
        ledger->shutdowns_wait_for_settlements = 0;
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(ledger->exit_settlements.load(), settled + 1);
        ASSERT_TRUE(eventually([&] { return pool.idle_count() == pool.thread_count(); }, 30s));
        EXPECT_EQ(status()->phase, "Cancelled");
        EXPECT_EQ(status()->status, "failed");
        EXPECT_EQ(completes().size(), before + c.completes);
        EXPECT_EQ(ledger_records(), 0u);
    }
}

TEST_F(Builds, AGroupThatCannotBeProvedGoneStaysBlocked) {
    ASSERT_TRUE(start("sleep 30"));
    // Read before the cancel, as the error has to name this group. The double dereference relies
    // on start returning only once the group is attached.
    auto const pid = state->build_runs.with([](BuildRunMap& runs) { return *runs.at("e")->process_group_id; });
    ledger->proofs_fail = true;
    auto cancelled = cancel_build(shell, *state, *ledger, "e");
    ASSERT_FALSE(cancelled);
    std::string const proof = "build process group " + std::to_string(pid) +
                              " is still running or cannot be verified absent";
    EXPECT_TRUE(cancelled.error().starts_with("Could not safely stop build e: " + proof + "; TERM="))
        << cancelled.error();
    auto s = status();
    // A run is not marked as ended while its processes may still live. It stays open to another
    // cancel, shows the reason as its last line and announces no end.
    EXPECT_EQ(s->status, "running");
    EXPECT_EQ(s->last_line, cancelled.error());
    EXPECT_TRUE(completes().empty());

    ledger->proofs_fail = false;  // the retry settles it
    ASSERT_TRUE(cancel_build(shell, *state, *ledger, "e"));
    EXPECT_EQ(status()->phase, "Cancelled");
}

TEST_F(Builds, RunsStillStartingCannotBeStopped) {
    // Reserves the entry without a process, which is the state between begin_run and
    // attach_process.
    state->build_runs.with([](BuildRunMap& runs) { begin_run(runs, "e", "s1", "/w"); });
    auto cancelled = cancel_build(shell, *state, *ledger, "e");
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(),
              "Build e is still starting and has no durable process-group registration yet; retry cleanup.");
    EXPECT_EQ(status()->phase, "Shutdown blocked");
    // TearDown's cancel would be refused in the same way, so the run is ended by hand.
    state->build_runs.with([](BuildRunMap& runs) { finish_run(runs, "e", std::nullopt, std::nullopt, std::nullopt); });
}

TEST_F(Builds, SessionCloseStopsOnlyItsBuildsInsideTheWorktree) {
    fs::create_directories(work / "tree");
    fs::create_directories(work / "outside");
    // The entry e is in the session and in the tree, e2 is outside the tree, and other belongs to
    // another session. Only e meets both conditions of the first close.
    ASSERT_TRUE(start("sleep 30", "e", "s1", work / "tree"));
    ASSERT_TRUE(start("sleep 30", "e2", "s1", work / "outside"));
    ASSERT_TRUE(start("sleep 30", "other", "s2", work / "tree"));

    ASSERT_TRUE(close_builds_for_session_or_worktree(*state, *ledger, "s1", (work / "tree").string()));
    EXPECT_EQ(status("e")->phase, "Cancelled");
    EXPECT_EQ(status("e2")->status, "running");
    EXPECT_EQ(status("other")->status, "running");
    // A worktree that does not exist matches no build and is no error.
    EXPECT_TRUE(close_builds_for_session_or_worktree(*state, *ledger, "s1", (work / "gone").string()));
    EXPECT_EQ(status("e2")->status, "running");

    ASSERT_TRUE(close_builds_for_session_or_worktree(*state, *ledger, "s1", std::nullopt));
    EXPECT_EQ(status("e2")->phase, "Cancelled");
    // TearDown does not cancel this entry, so it is stopped here; otherwise its task would keep
    // the pool busy.
    ASSERT_TRUE(cancel_build(shell, *state, *ledger, "other"));
    EXPECT_TRUE(completes().size() == 1u);  // only the cancel announces; session close is silent
}

}  // namespace
}  // namespace ravel
