#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// The guarded handover merge through the harness: without a capability it
// merges the reviewed tips; a capability whose receipt is gone is refused
// before anything moves; the handover reads answer with their own errors.
TEST(HandoverMergeBlackBox, MergesAndRefusesAStaleCapability) {
    TempDir dir;
    GitRepo repo{dir / "project"};
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.git({"switch", "-q", "-c", "feature"});
    repo.write("b.txt", "b\n");
    repo.commit_all("feature");
    auto const source = repo.git({"rev-parse", "HEAD"});
    repo.git({"switch", "-q", "main"});
    auto const base = repo.git({"rev-parse", "HEAD"});
    std::string const path = repo.path().string();
    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}});

    Json const merge_args = {{"projectPath", path},
                             {"sourceBranch", "feature"},
                             {"sourceTip", source},
                             {"expectedBaseBranch", "main"},
                             {"expectedBaseHead", base}};
    auto stale = merge_args;
    stale["integrationCapability"] = {{"runId", "gone"},   {"expectedRevision", 1}, {"sessionId", "s"},
                                      {"projectPath", path}, {"worktreePath", path},  {"sourceBranch", "feature"}};
    auto refused = h.call("merge_handover_guarded", stale);
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_EQ(refused["err"]["message"],
              "The supervised integration receipt no longer authorizes the guarded base merge. Nothing was changed.");
    EXPECT_EQ(repo.git({"rev-parse", "main"}), base);

    auto merged = h.call("merge_handover_guarded", merge_args);
    ASSERT_TRUE(merged.contains("ok")) << merged.dump();
    EXPECT_EQ(merged["ok"]["previousBaseHead"], base);
    EXPECT_EQ(repo.git({"rev-parse", "main"}), merged["ok"]["postMergeHead"]);

    EXPECT_TRUE(h.call("load_merge_handover_run", {{"runId", "absent"}})["ok"].is_null());
    auto artifact = h.call("read_handover_artifact", {{"projectPath", path},
                                                      {"artifactCommitSha", source},
                                                      {"artifactRelativePath", "notes/a.md"}});
    EXPECT_EQ(artifact["err"]["message"], "The recovery artifact must be inside the repository handover folder.");
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
