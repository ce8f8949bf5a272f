/*
 * Runs real /bin/sh scripts through run_contained_command and checks how a run ends, what is left
 * of its process group and whether its ledger record is settled. The fixture points the
 * application data directory at a temporary folder, builds the command and gathers both output
 * streams under one mutex. Scripts that leave a child behind write its pid to a file in the
 * working directory, which the test reads once the run has returned.
 */
#include "agents/contained_command.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace ravel::agents {
namespace {

using namespace std::chrono_literals;
using Ending = ContainedOutcome::Ending;

// Runs against the ledger of a temporary application data directory.
struct ContainedCommandTest : ::testing::Test {
    test::TempDir dir;
    std::mutex mutex;
    std::string out;
    std::string err;

    void SetUp() override { ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1); }
    void TearDown() override { ::unsetenv("RAVELTHORN_APP_DATA_DIR"); }

    // The callbacks capture this fixture, so the command must not outlive the test. Returning
    // nullopt accepts a chunk; a returned string refuses it and becomes the run's error.
    ContainedCommand shell(std::string script) {
        ContainedCommand c;
        c.argv = {"/bin/sh", "-c", std::move(script)};
        c.working_directory = dir.path();
        c.label = "contained test";
        c.on_stdout = [this](std::string_view chunk) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            out.append(chunk);
            return std::nullopt;
        };
        c.on_stderr = [this](std::string_view chunk) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            err.append(chunk);
            return std::nullopt;
        };
        return c;
    }

    std::size_t record_count() { return test::ledger_record_count(dir / "data"); }

    // Gives 0 when the file is missing or holds no number.
    pid_t pid_in(std::string const& file) {
        std::ifstream in(dir / file);
        pid_t pid = 0;
        in >> pid;
        return pid;
    }
};

TEST_F(ContainedCommandTest, RunsInItsFolderAndSettlesItsRecord) {
    auto outcome = run_contained_command(shell("pwd; echo oops >&2; exit 3"));
    EXPECT_EQ(outcome.ending, Ending::Exited);
    EXPECT_EQ(outcome.status.code, 3);
    EXPECT_TRUE(outcome.group_proven_gone);
    EXPECT_EQ(out, std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(err, "oops\n");
    EXPECT_EQ(record_count(), 0u);
}

TEST_F(ContainedCommandTest, WhatTheLeaderLeavesInItsGroupIsKilled) {
    auto start = std::chrono::steady_clock::now();
    // The shell exits at once while its sleep would hold the group and both streams for 30 s, so a
    // return within 10 s shows the child was killed, not waited for.
    auto outcome = run_contained_command(shell("sleep 30 & echo $! > bg.pid; echo done"));
    EXPECT_EQ(outcome.ending, Ending::Exited);
    EXPECT_EQ(outcome.status.code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(test::eventually_gone(pid_in("bg.pid")));
    EXPECT_FALSE(outcome.unclosed_stream);
    EXPECT_EQ(record_count(), 0u);
}

TEST_F(ContainedCommandTest, TheTimeLimitKillsTheWholeGroup) {
    auto command = shell("sleep 30 & echo $! > bg.pid; sleep 30");
    command.time_limit = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto outcome = run_contained_command(command);
    EXPECT_EQ(outcome.ending, Ending::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(test::eventually_gone(pid_in("bg.pid")));
    EXPECT_TRUE(outcome.group_proven_gone);
    EXPECT_EQ(record_count(), 0u);
}

TEST_F(ContainedCommandTest, ARefusedChunkFailsTheReadAndEndsTheRun) {
    auto command = shell("echo bad; sleep 30");
    command.on_stdout = [](std::string_view) -> std::optional<std::string> { return "stream did not contain valid UTF-8"; };
    auto outcome = run_contained_command(command);
    EXPECT_EQ(outcome.ending, Ending::ReadFailed);
    EXPECT_EQ(outcome.error, "stream did not contain valid UTF-8");
    EXPECT_EQ(record_count(), 0u);
}

TEST_F(ContainedCommandTest, AStreamHeldOutsideTheGroupIsGivenUpAfterTheDrainLimit) {
    // setsid moves the sleeper to a session of its own, beyond the group's kill, with stdout still
    // open. The 0.3 s pause lets it leave the group before the shell exits.
    auto command = shell("setsid sleep 2 & sleep 0.3; echo started");
    command.reader_drain_limit = 200ms;
    auto start = std::chrono::steady_clock::now();
    auto outcome = run_contained_command(command);
    EXPECT_EQ(outcome.ending, Ending::Exited);
    EXPECT_EQ(outcome.unclosed_stream, "stdout");
    // About 0.3 s of script plus the 200 ms drain limit makes roughly 500 ms; waiting for the
    // sleeper to close the stream would take 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(ContainedCommandTest, AMissingFolderStartsNothing) {
    auto command = shell("true");
    command.working_directory = dir / "missing";
    auto outcome = run_contained_command(command);
    EXPECT_EQ(outcome.ending, Ending::SpawnFailed);
    EXPECT_NE(outcome.error.find("No such file or directory"), std::string::npos) << outcome.error;
    EXPECT_EQ(record_count(), 0u);
}

}  // namespace
}  // namespace ravel::agents
