#include <gtest/gtest.h>

#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

struct GitExpertBlackBox : ::testing::Test {
    TempDir dir;
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
};

// A stash saved and popped, a tag created and compared, a remote added and
// removed, each mutation chained on the proof the previous answer carried.
TEST_F(GitExpertBlackBox, MutationsChainOnTheProofsTheyReturn) {
    auto repo = committed_repo(dir / "repo", "a.txt", "one\n");
    std::string const first = repo.git({"rev-parse", "HEAD"});
    repo.write("a.txt", "changed\n");
    Harness h(options());
    std::string const path = repo.path().string();

    Json proof = h.call("list_git_tags", {{"projectPath", path}})["ok"]["proof"];
    auto saved = h.call("create_git_stash", {{"projectPath", path}, {"message", "wip"}, {"includeUntracked", false},
                                             {"expectedProof", proof}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_EQ(saved["ok"]["stash"]["message"], "On main: wip");
    auto listed = h.call("list_git_stashes", {{"projectPath", path}});
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["oid"], saved["ok"]["stash"]["oid"]);

    auto popped = h.call("pop_git_stash", {{"projectPath", path}, {"stashOid", saved["ok"]["stash"]["oid"]},
                                           {"expectedProof", saved["ok"]["proof"]}});
    ASSERT_EQ(popped["ok"]["message"], "Popped the reviewed stash.") << popped.dump();
    EXPECT_EQ(popped["ok"]["stash"], nullptr);
    repo.commit_all("second");

    Json commit_target = {{"kind", "commit"}, {"name", first}, {"oid", first}};
    Json fresh = h.call("list_git_tags", {{"projectPath", path}})["ok"]["proof"];
    auto tagged = h.call("create_git_tag", {{"projectPath", path}, {"name", "v1"}, {"target", commit_target},
                                            {"kind", "annotated"}, {"annotation", "first"}, {"expectedProof", fresh}});
    ASSERT_TRUE(tagged.contains("ok")) << tagged.dump();
    EXPECT_EQ(tagged["ok"]["tag"]["targetOid"], first);

    Json tag_target = {{"kind", "tag"}, {"name", "v1"}, {"oid", first}};
    Json head_target = {{"kind", "localBranch"}, {"name", "main"}, {"oid", repo.git({"rev-parse", "HEAD"})}};
    auto cmp = h.call("compare_git_refs",
                      {{"projectPath", path}, {"base", tag_target}, {"head", head_target}, {"maxCommits", 10}});
    ASSERT_TRUE(cmp.contains("ok")) << cmp.dump();
    EXPECT_EQ(cmp["ok"]["ahead"], 1);
    EXPECT_EQ(cmp["ok"]["files"][0]["path"], "a.txt");

    auto remotes = h.call("list_git_remotes", {{"projectPath", path}});
    ASSERT_TRUE(remotes.contains("ok")) << remotes.dump();
    auto added = h.call("add_git_remote", {{"projectPath", path}, {"name", "origin"},
                                           {"fetchUrl", "https://me:secret@example.com/r.git"},
                                           {"expectedProof", remotes["ok"]["proof"]}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    EXPECT_EQ(added["ok"]["remote"]["fetchUrl"], "https://***@example.com/r.git");
    auto stale = h.call("remove_git_remote",
                        {{"projectPath", path}, {"name", "origin"}, {"expectedProof", remotes["ok"]["proof"]}});
    EXPECT_EQ(stale["err"]["kind"], "stalePreview") << stale.dump();
    auto removed = h.call("remove_git_remote",
                          {{"projectPath", path}, {"name", "origin"}, {"expectedProof", added["ok"]["proof"]}});
    EXPECT_EQ(removed["ok"]["message"], "Removed remote 'origin'.") << removed.dump();

    auto sequencer = h.call("get_git_sequencer_state", {{"projectPath", path}});
    EXPECT_EQ(sequencer["ok"]["inProgress"], false) << sequencer.dump();
    auto bad_kind = h.call("compare_git_refs", {{"projectPath", path}, {"base", {{"kind", "branch"}, {"name", "x"},
                                                {"oid", "x"}}}, {"head", head_target}, {"maxCommits", 1}});
    EXPECT_TRUE(bad_kind["err"].is_string()) << bad_kind.dump();  // refused while decoding
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
