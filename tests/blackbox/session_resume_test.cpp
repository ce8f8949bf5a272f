// Pausing, resuming and handing over sessions through the headless
// application with the fake `claude` CLI and a real repository: the paused
// agent's process group is gone, a resume reopens the given conversation, a
// handover source is reserved, held by a run, and restored on exactly its
// conversation once the run has ended; diagnostics and repairs answer
// through the same IPC path.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fake_cli/fake_cli_support.h"
#include "process/process_probe.h"
#include "blackbox/fake_claude_project.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// The base fixture supplies the temporary directory, the repository and the harness options; the
// helpers here read the fake CLI's records and the command replies.
struct SessionResumeBlackBox : FakeClaudeProjectTest {
    // Accepts both spellings of the option, "--resume=conv-given" as one argument and "--resume"
    // followed by "conv-given" as two. Whole arguments are compared, so a longer id that merely
    // begins with the same text does not match, and neither does a trailing "--resume" without a
    // value.
    static bool resumes(FakeRun const& run, std::string const& conversation) {
        auto argv = run.argv();
        return std::find(argv.begin(), argv.end(), "--resume=" + conversation) != argv.end() ||
               std::adjacent_find(argv.begin(), argv.end(), [&](auto const& a, auto const& b) {
                   return a == "--resume" && b == conversation;
               }) != argv.end();
    }
    // Returns an AssertionResult so that a failing check prints the whole reply. The contains test
    // has to come first: the reply is const, and indexing a missing key of a const object is not
    // allowed.
    static ::testing::AssertionResult ok_null(Json const& reply) {
        if (reply.contains("ok") && reply["ok"].is_null()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << dump_json(reply);
    }
    // An error reply is returned as its full text instead of a status, so a failed comparison
    // shows what the application said.
    std::string live_status(Harness& h, std::string const& id) {
        Json s = h.call("get_session", {{"sessionId", id}});
        return s.contains("ok") && s["ok"].is_object() ? s["ok"].value("status", "") : dump_json(s);
    }
};

// The steps build on each other and cannot be reordered: the session goes from connected to idle,
// back to connected, then to handover-source, and ends connected again.
TEST_F(SessionResumeBlackBox, PauseResumeHandoverAndRestore) {
    Harness h(options());
    Json created = h.call("create_session", {{"projectPath", repo->path().string()}, {"isolation", "worktree"}});
    ASSERT_TRUE(created.contains("ok")) << dump_json(created) << h.stderr_text();
    std::string const id = created["ok"]["id"];
    std::string const checkout = created["ok"]["workspace_path"];
    auto first = wait_for_fake_run(dir / "records", [](FakeRun const& r) { return r.mode() == "session"; });
    ASSERT_TRUE(first);
    // The group id is taken from the first run's own record before the pause, because the resume
    // below starts another process.
    pid_t const first_group = first->start["pgid"].get<pid_t>();

    ASSERT_TRUE(ok_null(h.call("pause_session_process", {{"sessionId", id}})));
    // Polls until the group has no members, which covers children of the agent as well as the
    // agent itself.
    EXPECT_TRUE(eventually([&] { return proc::group_members(first_group).empty(); }));
    EXPECT_EQ(live_status(h, id), "idle");

    ASSERT_TRUE(ok_null(h.call("resume_session_process", {{"sessionId", id}, {"cliSessionId", "conv-given"}})));
    EXPECT_TRUE(wait_for_fake_run(dir / "records", [](FakeRun const& r) { return resumes(r, "conv-given"); }));
    EXPECT_EQ(live_status(h, id), "connected");
    // A second resume must be refused while the first one's process is connected, or two agents
    // would share the session.
    Json again = h.call("resume_session_process", {{"sessionId", id}});
    EXPECT_EQ(again.value("err", Json()).get<std::string>(), "Session already has a connected process");

    // Reserved as a handover source and held by a run.
    ASSERT_TRUE(ok_null(h.call("pause_session_for_handover", {{"sessionId", id}})));
    // A pause for a handover leaves its own status, distinct from the "idle" of the plain pause
    // above.
    EXPECT_EQ(live_status(h, id), "handover-source");
    // The path is sent with a trailing slash on purpose: the key checked below must equal the
    // canonical path, so differing spellings of one checkout lead to the same key.
    Json run = h.call("reserve_handover_run", {{"runId", "run-1"},
                                               {"sourceSessionId", id},
                                               {"sourceWorkspacePath", checkout + "/"},
                                               {"targetProvider", "codex"},
                                               {"phase", "preparing"}});
    ASSERT_TRUE(run.contains("ok")) << dump_json(run);
    EXPECT_EQ(run["ok"]["status"], "active");
    EXPECT_EQ(run["ok"]["sourceWorkspaceKey"], fs::canonical(checkout).string());
    // The same call succeeds further down, once run-1 has been cancelled; only the active run
    // makes the difference.
    Json held = h.call("restore_handover_source", {{"sessionId", id}, {"cliSessionId", "conv-given"}});
    EXPECT_EQ(held.value("err", Json()).get<std::string>(),
              "Database error: The source cannot be restored while durable handover ownership is active");

    Json diagnostics = h.call("collect_session_diagnostics", {{"sessionId", id}});
    ASSERT_TRUE(diagnostics.contains("ok")) << dump_json(diagnostics);
    // Diagnostics spell the status "HandoverSource", while get_session answers "handover-source"
    // for the same state.
    EXPECT_EQ(diagnostics["ok"]["session"]["status"], "HandoverSource");
    EXPECT_FALSE(diagnostics["ok"]["process"]["registered"].get<bool>());
    ASSERT_EQ(diagnostics["ok"]["ownership"].size(), 1u);
    EXPECT_EQ(diagnostics["ok"]["ownership"][0]["runId"], "run-1");
    // A repair that finds nothing to do is a success with applied false and a reason; an unknown
    // repair name, tried next, is an error.
    Json repair = h.call("apply_session_repair", {{"sessionId", id}, {"repair", "clearGitIndexLock"}});
    EXPECT_EQ(dump_json(repair["ok"]),
              R"({"repair":"clearGitIndexLock","applied":false,"detail":"There is no index.lock in this checkout."})");
    Json bad = h.call("apply_session_repair", {{"sessionId", id}, {"repair", "everything"}});
    EXPECT_TRUE(bad.contains("err"));

    Json cancelled = h.call("update_handover_run",
                            {{"runId", "run-1"}, {"phase", "preparing"}, {"status", "cancelled"}});
    ASSERT_TRUE(cancelled.contains("ok")) << dump_json(cancelled);
    Json listed = h.call("load_active_handover_runs", Json::object());
    EXPECT_EQ(dump_json(listed["ok"]), "[]") << "a cancelled run without a target holds nothing";

    ASSERT_TRUE(ok_null(h.call("restore_handover_source", {{"sessionId", id}, {"cliSessionId", "conv-given"}})));
    EXPECT_EQ(live_status(h, id), "connected");
    auto restored = wait_for_fake_run(dir / "records", [](FakeRun const& r) { return resumes(r, "conv-given"); });
    EXPECT_TRUE(restored);

    // The source "older" was never created here, so a lineage can be saved for a source the
    // application does not know.
    Json lineage = h.call("save_handover_lineage", {{"targetSessionId", id},
                                                    {"sourceSessionId", "older"},
                                                    {"sourceProvider", "codex"},
                                                    {"checkpointContent", "where we were"}});
    ASSERT_TRUE(lineage.contains("ok")) << dump_json(lineage);
    EXPECT_EQ(h.call("load_handover_lineage", {{"targetSessionId", id}})["ok"]["checkpointContent"], "where we were");
    // A target without a lineage answers ok with null, not with an error.
    EXPECT_TRUE(ok_null(h.call("load_handover_lineage", {{"targetSessionId", "none"}})));
}

}  // namespace
}  // namespace ravel::test
