/*
 * Covers the record kept for a build run and the registry that holds one run per entry. A run is
 * begun, given its process registration once, fed output lines and finished once; the tests walk
 * that order and also try calls that come too early, twice or with another run's record id. No
 * process is started: registrations are made up and runs are put straight into the map. The
 * workspace test asks which running builds stand in the way of a change to a checkout.
 */
#include "project_tools/build_runs.h"

#include <gtest/gtest.h>

#include "app_state/app_state.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

// The pid is an invented number; attaching the registration publishes it as the run's process
// group id.
pid_tracker::ProcessRegistration registration_of(std::string record_id, std::uint32_t pid) {
    pid_tracker::PersistedProcessRecord record;
    record.record_id = std::move(record_id);
    record.child.pid = pid;
    return pid_tracker::ProcessRegistration(std::move(record));
}

BuildRun const& run_of(BuildRunMap const& runs, std::string const& entry) { return *runs.at(entry); }

// The rules have a fixed order and ignore case: the second line names both an error and compiling,
// and the error wins. Lines that match nothing show Building here because that is the phase a new
// run starts with.
TEST(BuildRunRecord, PushLineSetsPhaseByTheFirstMatchingRule) {
    struct Case {
        std::string_view line;
        std::string_view phase;
    } const cases[] = {
        {"   Compiling serde v1", "Compiling"},
        {"error: could not compile (Compiling)", "Error"},
        {"Build FAILED", "Error"},
        {"creating bundle", "Bundling"},
        {"FINISHED release", "Finalizing"},
        {"Downloading crates", "Installing deps"},
        {"İNSTALLING", "Building"},  // in full lower case a dotted capital I is "i" and a combining dot
        {"plain text", "Building"},
        {"", "Building"},
    };
    for (auto const& c : cases) {
        BuildRun run;
        run.push_line(c.line);
        EXPECT_EQ(run.phase, c.phase) << c.line;
        EXPECT_EQ(run.last_line, c.line);
        EXPECT_EQ(run.recent_log.size(), 1u);
    }
    BuildRun run;
    run.push_line("Compiling a");
    run.push_line("quiet line");
    EXPECT_EQ(run.phase, "Compiling");  // a line without a rule keeps the phase
}

TEST(BuildRunRecord, KeepsTheLastTwoHundredLinesAndBundleCandidates) {
    BuildRun run;
    for (int i = 1; i <= 201; ++i) run.push_line("line " + std::to_string(i));
    ASSERT_EQ(run.recent_log.size(), kBuildLogLines);
    EXPECT_EQ(run.recent_log.front(), "line 2");
    EXPECT_EQ(run.recent_log.back(), "line 201");
    // Leading blanks are trimmed before the comparison, so the two lines give one candidate.
    run.push_line("  /out/App.app");
    run.push_line("/out/App.app");
    EXPECT_EQ(run.artifact_candidates, std::vector<std::string>{"/out/App.app"});
}

TEST(BuildRunRegistry, BeginAttachAndFinishKeepOneRunPerEntry) {
    BuildRunMap runs;
    ASSERT_TRUE(begin_run(runs, "e", "s1", "/w"));
    runs.at("e")->push_line("keep me");
    EXPECT_FALSE(begin_run(runs, "e", "s2", "/other"));  // still running
    EXPECT_EQ(run_of(runs, "e").session_id, "s1");

    // The record id has to fit the run: one without a process cannot be finished under an id, and
    // once r1 is attached neither another id nor a missing one ends it.
    EXPECT_FALSE(finish_run(runs, "e", std::string("r1"), 0, std::nullopt));  // not attached yet
    ASSERT_TRUE(attach_process(runs, "e", registration_of("r1", 42), nullptr));
    EXPECT_EQ(run_of(runs, "e").process_group_id, 42u);
    EXPECT_FALSE(attach_process(runs, "e", registration_of("r2", 43), nullptr));  // published once
    EXPECT_FALSE(finish_run(runs, "e", std::string("r0"), 0, std::nullopt));       // an earlier run's record
    EXPECT_FALSE(finish_run(runs, "e", std::nullopt, 0, std::nullopt));

    ASSERT_TRUE(finish_run(runs, "e", std::string("r1"), 2, std::string("/out/App.app")));
    BuildRun const& ended = run_of(runs, "e");
    EXPECT_EQ(ended.status, BuildRunStatus::Failed);
    EXPECT_EQ(ended.exit_code, 2);
    // Everything tied to the live process is cleared at the end, while the last output line stays
    // readable.
    EXPECT_FALSE(ended.registration || ended.process_group_id || ended.containment || ended.shutdown_error);
    EXPECT_EQ(ended.last_line, "keep me");
    EXPECT_FALSE(finish_run(runs, "e", std::string("r1"), 0, std::nullopt));  // once
    EXPECT_FALSE(attach_process(runs, "e", registration_of("r3", 44), nullptr));

    // An ended entry may be begun anew, and the old run's log does not carry over.
    ASSERT_TRUE(begin_run(runs, "e", "s2", "/w2"));
    EXPECT_EQ(run_of(runs, "e").phase, "Building");
    EXPECT_TRUE(run_of(runs, "e").recent_log.empty());
    ASSERT_TRUE(finish_run(runs, "e", std::nullopt, 0, std::nullopt));
    EXPECT_EQ(run_of(runs, "e").status, BuildRunStatus::Success);
    ASSERT_TRUE(begin_run(runs, "e", "s2", "/w2"));
    // A missing exit code counts as failure, as when a signal ended the command.
    ASSERT_TRUE(finish_run(runs, "e", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(run_of(runs, "e").status, BuildRunStatus::Failed);
}

TEST(BuildRunRegistry, PayloadsKeepTheirKeyOrder) {
    BuildRun run;
    run.session_id = "s";
    run.push_line("Compiling x");
    Json const progress = build_progress_payload("e", run);
    std::vector<std::string> keys;
    for (auto const& [k, v] : progress.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "entryId", "phase", "lastLine", "elapsedMs"}));
    EXPECT_EQ(build_complete_payload("s", "e", false, std::nullopt, std::nullopt).dump(),
              R"({"sessionId":"s","entryId":"e","success":false,"exitCode":null,"artifactPath":null})");
}

class WorkspaceWriters : public ::testing::Test {
protected:
    void running(std::string const& entry, std::string const& session, fs::path const& folder) {
        state.build_runs.with([&](BuildRunMap& runs) { begin_run(runs, entry, session, folder.string()); });
    }
    test::TempDir dir;
    // Declared after dir because members are initialised in that order; canonical so that the
    // folders match those in the messages.
    fs::path const root = fs::canonical(dir.path());
    AppState state{nullptr};
};

TEST_F(WorkspaceWriters, ListsRunningBuildsThatCanWriteTheCheckout) {
    fs::create_directories(root / "checkout/sub");
    fs::create_directories(root / "sibling");
    fs::create_directories(root / "elsewhere");
    EXPECT_TRUE(reject_workspace_build_writers(state, "s1", (root / "checkout").string()));

    running("b-sibling", "s2", root / "sibling");
    EXPECT_TRUE(reject_workspace_build_writers(state, "s1", (root / "checkout").string()));

    // A build of the asking session counts wherever it runs, and one of another session when its
    // folder lies in the checkout. The sibling run above meets neither condition. The message
    // lists the runs by entry name, so a-inside comes first though it began last.
    running("b-own", "s1", root / "elsewhere");
    running("a-inside", "s2", root / "checkout/sub");
    auto refused = reject_workspace_build_writers(state, "s1", (root / "checkout").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "A running build can still write this checkout: a-inside (session s2, cwd " +
                                   (root / "checkout/sub").string() + "), b-own (session s1, cwd " +
                                   (root / "elsewhere").string() + ")");

    state.build_runs.with([&](BuildRunMap& runs) {
        finish_run(runs, "b-own", std::nullopt, 0, std::nullopt);
        finish_run(runs, "a-inside", std::nullopt, 0, std::nullopt);
    });
    EXPECT_TRUE(reject_workspace_build_writers(state, "s1", (root / "checkout").string()));

    // A folder that cannot be verified refuses the change rather than being passed over, even for
    // a session with no other tie to the checkout.
    running("rel", "s3", "relative/folder");
    auto unverifiable = reject_workspace_build_writers(state, "s1", (root / "checkout").string());
    ASSERT_FALSE(unverifiable);
    EXPECT_TRUE(unverifiable.error().starts_with("Could not verify running build rel workspace relative/folder: "))
        << unverifiable.error();
}

}  // namespace
}  // namespace ravel
