// Ending sessions through the headless application with the fake `claude`
// CLI and a real repository: a live session is closed with its process group
// proven gone in /proc, closed again strictly, and deleted after a restart
// together with its worktree and merged branch; the Merge Queue and deletion
// refusals answer through the same IPC path.
#include <gtest/gtest.h>

#include <filesystem>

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

struct SessionCloseBlackBox : FakeClaudeProjectTest {
    /// Starts an isolated session; its reply record.
    Json start(Harness& h) {
        Json reply = h.call("create_session",
                            {{"projectPath", repo->path().string()}, {"isolation", "worktree"}, {"name", "Close me"}});
        EXPECT_TRUE(reply.contains("ok")) << dump_json(reply) << h.stderr_text();
        return reply.value("ok", Json::object());
    }

    std::vector<int> close_percents(Harness& h, std::string const& id) {
        std::vector<int> out;
        for (auto const& e : h.events("session-close-progress-" + id))
            out.push_back(e["payload"]["percent"].get<int>());
        return out;
    }

    bool branch_exists(std::string const& branch) {
        return repo->try_git({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).code == 0;
    }
};

TEST_F(SessionCloseBlackBox, ALiveSessionIsClosedProvenGoneAndLaterDeletedWithWhatOnlyItUsed) {
    std::string id, checkout, branch;
    {
        Harness h(options());
        Json const s = start(h);
        id = s["id"];
        checkout = s["worktree_path"];
        branch = s["branch"];
        auto run = wait_for_fake_run(dir / "records", [](FakeRun const& r) { return r.mode() == "session"; });
        ASSERT_TRUE(run);
        pid_t const pgid = run->start["pgid"].get<pid_t>();
        ASSERT_FALSE(proc::group_members(pgid).empty());

        Json closed = h.call("close_session", {{"sessionId", id}});
        ASSERT_TRUE(closed.contains("ok")) << dump_json(closed);
        EXPECT_EQ(dump_json(closed["ok"]),
                  R"({"processClosed":true,"sessionPersisted":true,"worktreeSweep":"skipped","error":null})");
        // The CLI's whole process group is gone (not even a zombie is left).
        EXPECT_TRUE(proc::group_members(pgid).empty());
        EXPECT_EQ(close_percents(h, id), (std::vector<int>{68, 76, 84, 94, 100}));
        EXPECT_TRUE(fs::is_directory(checkout));

        // Automatic sweeps keep every checkout, so a strict close reports it kept.
        Json strict = h.call("close_session", {{"sessionId", id}, {"requireWorktreeRemoved", true}});
        ASSERT_TRUE(strict.contains("ok")) << dump_json(strict);
        EXPECT_EQ(strict["ok"]["worktreeSweep"], "keptDebris");
        EXPECT_EQ(strict["ok"]["error"],
                  "The source worktree was not removed (Some(KeptDebris)); the branch was kept.");
        EXPECT_TRUE(fs::is_directory(checkout));

        // A session with a live summary counts as open for the bulk deletion.
        Json skipped = h.call("delete_persisted_sessions", {{"sessionIds", Json::array({id})}});
        ASSERT_TRUE(skipped.contains("ok")) << dump_json(skipped);
        EXPECT_EQ(
            dump_json(skipped["ok"]),
            R"({"deleted":0,"skippedOpen":1,"worktreesRemoved":0,"worktreesKept":0,"branchesDeleted":0,"branchesKeptUnmerged":[]})");
        EXPECT_EQ(h.close_and_wait(), 0);
    }
    Harness h(options());
    Json deleted = h.call("delete_persisted_sessions", {{"sessionIds", Json::array({id, id, "unknown"})}});
    ASSERT_TRUE(deleted.contains("ok")) << dump_json(deleted);
    EXPECT_EQ(
        dump_json(deleted["ok"]),
        R"({"deleted":1,"skippedOpen":0,"worktreesRemoved":1,"worktreesKept":0,"branchesDeleted":1,"branchesKeptUnmerged":[]})");
    EXPECT_FALSE(fs::exists(checkout));
    EXPECT_FALSE(branch_exists(branch));
    EXPECT_TRUE(branch_exists("main"));
}

TEST_F(SessionCloseBlackBox, LiveSessionsAreRefusedByTheMergeQueueAndTheSingleDeletion) {
    Harness h(options());
    Json const s = start(h);
    std::string const id = s["id"];
    std::string const branch = s["branch"];
    std::string const head = repo->git({"rev-parse", "HEAD"});

    Json single = h.call("delete_persisted_session", {{"sessionId", id}});
    EXPECT_EQ(single["err"], "Cannot delete live session " + id + "; close it first") << dump_json(single);
    Json finalize = h.call("finalize_session_worktree_integration", {{"sessionId", id},
                                                                     {"expectedBranch", branch},
                                                                     {"expectedSourceSha", head},
                                                                     {"targetBranch", "main"},
                                                                     {"expectedTargetSha", head}});
    EXPECT_EQ(finalize["err"], "The isolated session must be closed before its checkout is released.");
    Json discard = h.call("discard_preserved_session_uncommitted",
                          {{"sessionId", id}, {"expectedBranch", branch}, {"expectedSourceSha", head}});
    EXPECT_EQ(discard["err"], "Discard is available only for the exact closed session branch.");
    Json missing = h.call("close_session", Json::object());
    ASSERT_TRUE(missing.contains("err"));
    EXPECT_EQ(missing["err"].get<std::string>().rfind("invalid args `sessionId` for command `close_session`", 0), 0u)
        << dump_json(missing);

    // The session is still live and usable after every refusal.
    Json closed = h.call("close_session", {{"sessionId", id}});
    EXPECT_EQ(closed["ok"]["processClosed"], true) << dump_json(closed);
    Json gone = h.call("delete_persisted_session", {{"sessionId", id}});
    EXPECT_EQ(gone["ok"], nullptr) << dump_json(gone);
}

}  // namespace
}  // namespace ravel::test
