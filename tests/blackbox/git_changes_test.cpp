#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "support/fs_personality.h"
#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

struct GitChangesBlackBox : ::testing::Test {
    TempDir dir;
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
};

// A review, a hunk staged from it, a commit of exactly that selection.
TEST_F(GitChangesBlackBox, ReviewStageHunkAndCommit) {
    auto repo = committed_repo(dir / "repo", "f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
    repo.write("f.txt", "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve\n");
    repo.write("u.txt", "untracked\n");
    Harness h(options());
    std::string const path = repo.path().string();

    auto changes = h.call("get_git_changes", {{"projectPath", path}});
    ASSERT_TRUE(changes.contains("ok")) << changes.dump();
    EXPECT_EQ(changes["ok"]["unstagedCount"], 1);
    EXPECT_EQ(changes["ok"]["untrackedCount"], 1);
    Json proof = changes["ok"]["proof"];

    auto diff = h.call("get_git_change_diff", {{"projectPath", path}, {"path", "f.txt"}, {"area", "unstaged"}});
    ASSERT_TRUE(diff.contains("ok")) << diff.dump();
    ASSERT_EQ(diff["ok"]["hunks"].size(), 2u);
    EXPECT_EQ(diff["ok"]["proof"], proof);

    auto stale = h.call("stage_git_hunk", {{"projectPath", path}, {"path", "f.txt"},
                                           {"hunkId", diff["ok"]["hunks"][0]["id"]},
                                           {"expectedProof", {{"headSha", nullptr}, {"indexTreeSha", "x"}, {"workingTreeSha", "y"}}}});
    EXPECT_EQ(stale["err"].dump(),
              R"({"kind":"stalePreview","message":"The working tree changed after it was reviewed. Refresh Git and try again.","raw":"","files":[]})");

    auto staged = h.call("stage_git_hunk", {{"projectPath", path}, {"path", "f.txt"},
                                            {"hunkId", diff["ok"]["hunks"][0]["id"]}, {"expectedProof", proof}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    EXPECT_EQ(staged["ok"]["message"], "Staged one hunk in f.txt.");

    auto after = h.call("get_git_changes", {{"projectPath", path}})["ok"]["proof"];
    auto commit = h.call("commit_staged", {{"projectPath", path}, {"message", "first hunk"}, {"amend", false},
                                           {"expectedHeadSha", after["headSha"]},
                                           {"expectedIndexTreeSha", after["indexTreeSha"]}});
    ASSERT_TRUE(commit.contains("ok")) << commit.dump();
    EXPECT_EQ(commit["ok"]["message"], "Committed the staged changes.");
    EXPECT_EQ(commit["ok"]["undo"]["op"], "commit");
    EXPECT_EQ(commit["ok"]["undo"]["prevSha"], after["headSha"]);
    EXPECT_EQ(repo.git({"show", "HEAD:f.txt"}), "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The panel keeps its last reading between commands: an edit after the
// review (same size, right away) still refuses the hunk, and a staged hunk
// shows in the next listing.
TEST_F(GitChangesBlackBox, KeptReadingsSeeEveryChange) {
    auto repo = committed_repo(dir / "repo", "f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
    repo.write("f.txt", "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve\n");
    Harness h(options());
    std::string const path = repo.path().string();
    auto review = [&] {
        return h.call("get_git_change_diff", {{"projectPath", path}, {"path", "f.txt"}, {"area", "unstaged"}})["ok"];
    };
    auto diff = review();
    ASSERT_EQ(diff["hunks"].size(), 2u) << diff.dump();
    repo.write("f.txt", "ONE\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve\n");
    auto refused = h.call("stage_git_hunk", {{"projectPath", path}, {"path", "f.txt"},
                                             {"hunkId", diff["hunks"][0]["id"]}, {"expectedProof", diff["proof"]}});
    EXPECT_EQ(refused["err"]["kind"], "stalePreview") << refused.dump();

    diff = review();
    auto staged = h.call("stage_git_hunk", {{"projectPath", path}, {"path", "f.txt"},
                                            {"hunkId", diff["hunks"][0]["id"]}, {"expectedProof", diff["proof"]}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    auto changes = h.call("get_git_changes", {{"projectPath", path}})["ok"];
    EXPECT_EQ(changes["stagedCount"], 1) << changes.dump();
    EXPECT_EQ(changes["unstagedCount"], 1);
    EXPECT_EQ(changes["proof"]["indexTreeSha"], repo.git({"write-tree"}));
    EXPECT_EQ(h.close_and_wait(), 0);
}

// On a file system that keeps whole seconds, a file saved again within the
// second it was last saved in keeps its stat data. Saves through a shared
// mapping make that certain: only the first write to a page stamps the file
// (until the page is written back). The panel confirms such a file by its
// bytes: its proof follows the second save, and staging with it is accepted.
TEST_F(GitChangesBlackBox, AFileSavedTwiceWithinOneSecondOnAWholeSecondFileSystem) {
    auto repo = committed_repo(dir / "repo", "a.txt", "one\n");
    auto o = options();
    o.env = FsPersonality{repo.path(), "whole-seconds"}.env();
    Harness h(o);
    std::string const path = repo.path().string();

    UniqueFd fd(::open((repo.path() / "a.txt").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    void* mapped = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* bytes = static_cast<char*>(mapped);
    // The first save early in a second, so that the reading after it begins
    // well within the file system's step of that save.
    for (timespec now{}; ::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_nsec > 300'000'000;)
        ::usleep(10'000);
    bytes[0] = 'O';
    auto const first = h.call("get_git_changes", {{"projectPath", path}});
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    bytes[1] = 'N';  // "ONe\n": the same size and, as the file system tells it, the same times
    auto const second = h.call("get_git_changes", {{"projectPath", path}});
    ::munmap(mapped, 4);
    ASSERT_TRUE(second.contains("ok")) << second.dump();
    EXPECT_NE(second["ok"]["proof"]["workingTreeSha"], first["ok"]["proof"]["workingTreeSha"]);
    auto const staged = h.call("stage_git_paths", {{"projectPath", path}, {"paths", {"a.txt"}},
                                                   {"expectedProof", second["ok"]["proof"]}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    EXPECT_EQ(repo.git({"show", ":a.txt"}), "ONe");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// Every other command of the panel and of the conflict resolver answers its
// own record or its structured error.
TEST_F(GitChangesBlackBox, EveryCommandAnswers) {
    auto repo = committed_repo(dir / "repo", "seed.txt", "seed\n");
    repo.write("seed.txt", "changed\n");
    repo.write("u.txt", "u\n");
    Harness h(options());
    std::string const path = repo.path().string();
    Json proof = h.call("get_git_changes", {{"projectPath", path}})["ok"]["proof"];

    auto staged = h.call("stage_git_paths", {{"projectPath", path}, {"paths", {"seed.txt"}}, {"expectedProof", proof}});
    ASSERT_EQ(staged["ok"]["message"], "Staged 1 file.") << staged.dump();
    proof = h.call("get_git_changes", {{"projectPath", path}})["ok"]["proof"];
    auto unstaged = h.call("unstage_git_paths", {{"projectPath", path}, {"paths", {"seed.txt"}}, {"expectedProof", proof}});
    ASSERT_EQ(unstaged["ok"]["message"], "Unstaged 1 file.") << unstaged.dump();
    proof = h.call("get_git_changes", {{"projectPath", path}})["ok"]["proof"];
    ASSERT_EQ(h.call("stage_all_git_changes", {{"projectPath", path}, {"expectedProof", proof}})["ok"]["message"],
              "Staged all changes.");
    proof = h.call("get_git_changes", {{"projectPath", path}})["ok"]["proof"];
    auto hunk = h.call("unstage_git_hunk", {{"projectPath", path}, {"path", "seed.txt"},
                                            {"hunkId", std::string(64, 'a')}, {"expectedProof", proof}});
    EXPECT_EQ(hunk["err"]["message"], "That hunk changed after you reviewed it. Refresh the diff and try again.");
    ASSERT_EQ(h.call("unstage_all_git_changes", {{"projectPath", path}, {"expectedProof", proof}})["ok"]["message"],
              "Unstaged all files.");

    auto preview = h.call("discard_git_path_preview", {{"projectPath", path}, {"path", "u.txt"}});
    ASSERT_TRUE(preview.contains("ok")) << preview.dump();
    EXPECT_EQ(preview["ok"]["targetIdentity"]["fileType"], "regularFile");
    auto discard = h.call("discard_git_path", {{"projectPath", path}, {"path", "u.txt"},
                                               {"confirmedUntrackedDelete", true},
                                               {"expectedProof", preview["ok"]["proof"]},
                                               {"expectedTargetIdentity", preview["ok"]["targetIdentity"]}});
    ASSERT_EQ(discard["ok"]["message"], "Discarded changes in u.txt.") << discard.dump();
    EXPECT_FALSE(std::filesystem::exists(repo.path() / "u.txt"));

    repo.git({"checkout", "-q", "--", "seed.txt"});
    content_conflict(repo);
    auto state = h.call("get_merge_conflict_state", {{"projectPath", path}});
    ASSERT_EQ(state["ok"]["conflictedFiles"], Json::array({"c.txt"})) << state.dump();
    Json conflict_proof = state["ok"]["proof"];
    auto versions = h.call("conflict_file_versions", {{"projectPath", path}, {"file", "c.txt"},
                                                      {"expectedProof", conflict_proof}});
    EXPECT_EQ(versions["ok"]["theirs"], "theirs\n") << versions.dump();
    auto early = h.call("continue_merge", {{"projectPath", path}, {"expectedProof", conflict_proof}});
    EXPECT_EQ(early["err"]["kind"], "mergeConflict");
    auto resolved = h.call("resolve_conflict_file", {{"projectPath", path}, {"file", "c.txt"}, {"resolution", "ours"},
                                                     {"expectedProof", conflict_proof}});
    ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
    auto aborted = h.call("abort_merge_guarded", {{"projectPath", path}, {"expectedProof", conflict_proof}});
    EXPECT_EQ(aborted["err"]["kind"], "stalePreview");
    auto finished = h.call("continue_merge", {{"projectPath", path}, {"expectedProof", resolved["ok"]["proof"]}});
    EXPECT_EQ(finished["ok"]["message"], "Merge completed with the reviewed resolutions.") << finished.dump();
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
