/*
 * Drives the low-disk rescue through the headless application: a space check, a preview that hands
 * out a token, an execution that spends it and a cancel that ends the lease. The fixture builds a
 * nearly full volume holding a project and two merged worktrees, then plants matching closed
 * sessions in the database, all before a harness starts. One test walks the whole rescue in order,
 * another kills the application during an execution and looks at what is left on disk. The last
 * needs no small volume and checks the error texts for bad arguments.
 */
#include <signal.h>

#include <map>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "planted_database.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"
#include "worktree/worktree_roots.h"

namespace ravel::test {
namespace {

// The expected answer to the cancel spells this id out again as literal JSON, so both must change
// together.
constexpr char kDebugId[] = "6a1f6f0c-3c3e-4b8e-9a55-2f4f0f3b1c11";
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// This is 5 * 2^30 bytes. The check must report the same figure as requiredBytes when the request
// leaves that field null, and the volume's size is built on it.
constexpr std::uint64_t kSessionHeadroom = 5368709120ULL;

// Check, preview and execution take the same arguments; an execution adds previewToken and
// candidateIds to them. With requiredBytes null the application uses its own figure.
Json request_args(std::string const& project) {
    return {{"debugSessionId", kDebugId}, {"projectPath", project}, {"isolation", "worktree"},
            {"reattachWorktreePath", nullptr}, {"reattachBranch", nullptr}, {"supportSessionId", nullptr},
            {"openSessionIds", Json::array()}, {"requiredBytes", nullptr}};
}

// A project on a small tmpfs volume with two closed sessions whose managed
// checkouts ("big" 6 MiB, "small" 1 MiB) are integrated: the volume is short
// of a session's headroom until the big one goes.
struct LowDiskVolume : ::testing::Test {
    // Members are built in this order and destroyed in reverse: the volume is mounted below this
    // folder, and the paths further down are derived from the volume.
    TempDir dir;
    // In a mount namespace of this thread's own, which the harness inherits.
    SmallVolume volume{dir / "vol", kSessionHeadroom + 10 * kMiB};
    std::filesystem::path vol = volume.path();
    // Must stay equal to "worktrees" below the RAVELTHORN_HOME given in options(), since the check
    // reports this folder as the destination.
    std::filesystem::path root = vol / "rh" / "worktrees";
    std::unique_ptr<GitRepo> repo;
    // Maps a session id to its checkout. The map is ordered, so "big" comes before "small" when
    // the rows are written.
    std::map<std::string, std::filesystem::path> wts;

    void SetUp() override {
        // Where the volume can't be mounted the test is skipped here, before the repository is
        // made; the test body then does not run and repo stays null.
        if (!volume.mounted()) GTEST_SKIP() << volume.why_unmounted();
        repo = std::make_unique<GitRepo>(vol / "project");
        repo->write("a.txt", "a\n");
        repo->commit_all("base");
        for (auto const& [id, mib] : std::map<std::string, int>{{"big", 6}, {"small", 1}}) {
            // The path comes from the product's own helper, so the planted rows point to where a
            // managed checkout of this project and branch would lie.
            auto wt = worktree::worktree_path_under_root(root, repo->path().string(), "b-" + id);
            std::filesystem::create_directories(wt.parent_path());
            repo->git({"worktree", "add", "-q", "-b", "b-" + id, wt.string()});
            // The volume has 10 MiB beyond the headroom. These files take 7 MiB, and the merges
            // below put a second copy into the project, 14 MiB in all, which leaves it at least 4
            // MiB short. Removing "big" gives back 6 MiB and ends about 2 MiB above the headroom;
            // removing only "small" would not be enough. Git's own data has to fit into that
            // margin.
            write_text(wt / (id + ".bin"), std::string(static_cast<std::size_t>(mib) * kMiB, 'x'));
            GitRepo(wt, false).git({"add", "-A"});
            GitRepo(wt, false).git({"commit", "-q", "-m", id});
            wts[id] = wt;
        }
        // Both branches start from "base", so after the first merge the second one needs a merge
        // commit, and --no-edit keeps git from opening an editor for it. The merges are what make
        // the branches count as integrated.
        for (auto const& id : {"big", "small"}) repo->git({"merge", "-q", "--no-edit", std::string("b-") + id});
        std::string sql;
        int n = 0;
        // The counter gives the rows distinct times: "big" is created at second 0 and "small" at
        // second 1.
        for (auto const& [id, wt] : wts)
            sql += fmt::format(
                "INSERT INTO sessions (id, agent_id, name, project_path, status, created_at, isolation, "
                "worktree_path, branch) VALUES ('{0}', 'claude_code', '{0}', '{1}', 'closed', "
                "'2024-01-01T00:00:0{2}Z', 'worktree', '{3}', 'b-{0}');",
                id, repo->path().string(), n++, wt.string());
        // The database is filled before a harness opens it, so the sessions are there from the
        // application's start.
        std::filesystem::create_directories(dir / "data");
        plant(dir / "data" / "ravelthorn.db", sql);
    }
    // Only the product's private folder lies on the small volume. Data and home stay outside, so
    // the database and its growth don't eat into the measured space.
    Harness::Options options() {
        return {.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (vol / "rh").string()}}};
    }
    std::string project() const { return repo->path().string(); }
};

// The start is refused as short of space, the preview offers the closed
// sessions' checkouts, the execution removes the larger one, after which the
// space is there and the start would be admitted.
TEST_F(LowDiskVolume, ALowDiskStartIsRescuedByRemovingAClosedSessionsCheckout) {
    Harness h(options());
    std::string const project = this->project();
    // The check is answered before the start-up recovery is reported complete, unlike the preview
    // below.
    auto check = h.call("check_session_disk_space", request_args(project));
    ASSERT_TRUE(check.contains("ok")) << check.dump();
    EXPECT_EQ(check["ok"]["debugSessionId"], kDebugId);
    EXPECT_EQ(check["ok"]["destinationPath"], root.string());
    EXPECT_EQ(check["ok"]["requiredBytes"], kSessionHeadroom);
    EXPECT_EQ(check["ok"]["hasEnoughSpace"], false);

    // Clean-up waits for the front end's start-up recovery.
    EXPECT_EQ(h.call("preview_session_disk_cleanup", request_args(project))["err"],
              "Session recovery is still in progress; cleanup is not yet safe");
    ASSERT_TRUE(h.call("frontend_ready", {{"startupSessionRecoveryComplete", true}}).contains("ok"));

    auto preview = h.call("preview_session_disk_cleanup", request_args(project));
    ASSERT_TRUE(preview.contains("ok")) << preview.dump();
    Json const& p = preview["ok"];
    std::vector<std::string> keys;
    // The expected keys are not in alphabetical order, so this pins the order in which the
    // application writes them as well as the set.
    for (auto const& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"debugSessionId", "supportSessionId", "previewToken", "destinationPath",
                                              "availableBytes", "requiredBytes", "reclaimableBytes",
                                              "wouldHaveEnoughSpace", "candidates"}));
    ASSERT_EQ(p["candidates"].size(), 2u) << p.dump();
    // "big" is both the larger and the older session, so this order holds whether size or age
    // decides.
    EXPECT_EQ(p["candidates"][0]["sessionId"], "big");
    EXPECT_EQ(p["candidates"][0]["worktreePath"], wts["big"].string());
    EXPECT_TRUE(p["wouldHaveEnoughSpace"].get<bool>());

    // Both candidates are asked for, so that "small" is kept because enough space is free by then
    // and not because it was left out.
    Json exec = request_args(project);
    exec["previewToken"] = p["previewToken"];
    exec["candidateIds"] = Json::array({"big", "small"});
    auto done = h.call("execute_session_disk_cleanup", exec, std::chrono::seconds(60));
    ASSERT_TRUE(done.contains("ok")) << done.dump();
    EXPECT_EQ(done["ok"]["removedSessionIds"], Json::array({"big"}));
    EXPECT_EQ(done["ok"]["skipped"].dump(),
              R"([{"sessionId":"small","code":"enoughSpaceAvailable","reason":"Enough free space is already available"}])");
    EXPECT_EQ(done["ok"]["hasEnoughSpace"], true);
    // The checkout holds more than its 6 MiB file, so the figure is a lower bound.
    EXPECT_GE(done["ok"]["reclaimedBytes"].get<std::uint64_t>(), 6 * kMiB);
    EXPECT_FALSE(std::filesystem::exists(wts["big"]));
    EXPECT_TRUE(std::filesystem::exists(wts["small"] / "small.bin"));
    EXPECT_EQ(h.call("check_session_disk_space", request_args(project))["ok"]["hasEnoughSpace"], true);

    // The token served once; a cancel revokes nothing more and is answered inline.
    EXPECT_EQ(h.call("execute_session_disk_cleanup", exec)["err"],
              "The cleanup preview expired or was already used; preview again");
    EXPECT_EQ(h.call("cancel_session_disk_recovery", {{"debugSessionId", kDebugId}})["ok"].dump(),
              R"({"debugSessionId":"6a1f6f0c-3c3e-4b8e-9a55-2f4f0f3b1c11","revokedCapabilities":0,"cancelled":true})");
    // The cancel holds for this debugSessionId from then on, so it has to come after the other
    // calls that use the id.
    EXPECT_EQ(h.call("preview_session_disk_cleanup", request_args(project))["err"],
              "cleanupCancelled: this low-disk recovery lease was cancelled");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// An execution cut short by SIGKILL leaves each checkout whole or gone, and
// the next run previews again.
TEST_F(LowDiskVolume, AKilledExecutionLeavesCheckoutsWholeOrGone) {
    {
        // The inner scope ends the killed harness before a second one opens the same data folder.
        Harness h(options());
        ASSERT_TRUE(h.call("frontend_ready", {{"startupSessionRecoveryComplete", true}}).contains("ok"));
        auto preview = h.call("preview_session_disk_cleanup", request_args(project()));
        ASSERT_TRUE(preview.contains("ok")) << preview.dump();
        Json exec = request_args(project());
        exec["previewToken"] = preview["ok"]["previewToken"];
        exec["candidateIds"] = Json::array({"big", "small"});
        // The line is sent without waiting for its answer, so the kill can land while the
        // execution runs. It may also land before or after the work, which is why both outcomes
        // are accepted below.
        h.send_line(dump_json(Json{{"id", 999}, {"cmd", "execute_session_disk_cleanup"}, {"args", exec}}));
        h.signal_and_wait(SIGKILL);
    }
    for (auto const& [id, wt] : wts) {
        SCOPED_TRACE(id);
        // A checkout that still exists must have its own file and the one from the base commit; a
        // removal stopped halfway could have left just one of them.
        if (std::filesystem::exists(wt)) {
            EXPECT_TRUE(std::filesystem::exists(wt / (id + ".bin")));
            EXPECT_TRUE(std::filesystem::exists(wt / "a.txt"));
        }
    }
    Harness again(options());
    // The recovery report belongs to one run of the application, so the new process has to be told
    // again before it previews.
    ASSERT_TRUE(again.call("frontend_ready", {{"startupSessionRecoveryComplete", true}}).contains("ok"));
    auto preview = again.call("preview_session_disk_cleanup", request_args(project()));
    ASSERT_TRUE(preview.contains("ok")) << preview.dump();
    // The number of candidates depends on how far the killed run got and is left open; what counts
    // is that an offered checkout is really there.
    for (auto const& c : preview["ok"]["candidates"])
        EXPECT_TRUE(std::filesystem::exists(c["worktreePath"].get<std::string>() + "/a.txt"));
    EXPECT_EQ(again.close_and_wait(), 0);
}

// Runs on an ordinary folder, since these refusals concern the arguments and not the free space.
// The requests start from the valid argument set and spoil only what the expected text names.
TEST(DiskCleanupBlackBox, RefusalsAnswerTheirTexts) {
    TempDir dir;
    GitRepo repo(dir / "project");
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}});
    Json bad_id = request_args(repo.path().string());
    bad_id["debugSessionId"] = "nope";
    EXPECT_EQ(h.call("check_session_disk_space", bad_id)["err"], "debugSessionId must be a valid UUID");
    EXPECT_EQ(h.call("cancel_session_disk_recovery", {{"debugSessionId", "nope"}})["err"],
              "debugSessionId must be a valid UUID");
    Json shared = request_args(repo.path().string());
    shared["isolation"] = "shared";
    shared["reattachWorktreePath"] = "/somewhere";
    EXPECT_EQ(h.call("check_session_disk_space", shared)["err"],
              "reattachWorktreePath is available only with worktree isolation");
    // Recovery is reported complete first, so a refusal for unfinished recovery can't take the
    // place of the one about the token.
    ASSERT_TRUE(h.call("frontend_ready", {{"startupSessionRecoveryComplete", true}}).contains("ok"));
    Json exec = request_args(repo.path().string());
    exec["previewToken"] = "not-a-token";
    exec["candidateIds"] = Json::array();
    EXPECT_EQ(h.call("execute_session_disk_cleanup", exec)["err"], "previewToken must be a valid cleanup preview token");
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
