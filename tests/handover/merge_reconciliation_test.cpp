/*
 * Runs the handover merge reconciliation on a real temporary git repository and checks both its
 * answer and what it leaves behind. The fixture makes two diverged branches and records their
 * tips; a test then moves main by hand and calls reconcile(), which folds the result into one
 * string. One test takes the exact merge, where the checkout has to catch up with main; the other
 * walks a table of states that must be refused with ref and checkout unchanged.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/fs.h"
#include "handover/handover_merge.h"
#include "handover/merge_reconciliation.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using handover::reconcile_handover_merge_inner;

// A base checkout on main and a feature branch that adds one file; the base
// ref can be moved to a merge built in the object database without touching
// the checkout, as a guarded merge killed before its synchronisation leaves it.
struct MergeReconciliationTest : ::testing::Test {
    // Members initialise in declaration order, so dir must stay above repo, whose path is built
    // from it.
    TempDir dir;
    GitRepo repo{dir / "project"};
    std::string base;
    std::string source;

    void SetUp() override {
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
        repo.git({"switch", "-q", "-c", "feature"});
        repo.write("b.txt", "source\n");
        source = repo.commit_all("source");
        repo.git({"switch", "-q", "main"});
        // A commit of main's own makes the branches diverge, so neither tip contains the other.
        // b.txt exists only on feature, so its presence in the checkout shows whether the merge
        // was synchronised.
        repo.write("a.txt", "base\n");
        base = repo.commit_all("base");
    }
    std::string exact_merge() {
        auto built = handover::build_handover_merge(repo.path(), "feature", source, "main", base);
        // EXPECT does not end the function, so a failed build returns an empty string instead of
        // dereferencing a missing result.
        EXPECT_TRUE(built) << built.error().message;
        return built ? built->commit : "";
    }
    // Giving base as the old value makes git refuse the move unless main stands there. Only the
    // ref changes; index and files stay at base.
    void move_main(std::string const& to) { repo.git({"update-ref", "refs/heads/main", to, base}); }
    std::string reconcile() {
        auto r = reconcile_handover_merge_inner(repo.path(), "feature", source, "main", base);
        if (!r) return r.error().message;
        EXPECT_EQ(r->previous_base_head, base);
        EXPECT_EQ(r->source_tip, source);
        return "ok " + r->post_merge_head;
    }
};

TEST_F(MergeReconciliationTest, AStaleBaseCheckoutIsSynchronisedOnceAndThenFoundSynchronised) {
    std::string const merge = exact_merge();
    move_main(merge);
    EXPECT_FALSE(std::filesystem::exists(repo.path() / "b.txt"));
    EXPECT_EQ(reconcile(), "ok " + merge);
    EXPECT_EQ(read_text(repo.path() / "b.txt"), "source\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    // The second call meets a synchronised checkout and must give the same answer.
    EXPECT_EQ(reconcile(), "ok " + merge);
    EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git" / "HEAD.lock"));
}

TEST_F(MergeReconciliationTest, AnythingButTheExactMergeIsKept) {
    struct Case {
        char const* name;
        std::function<std::string(MergeReconciliationTest&)> base_ref;  // what main is moved to; empty keeps it
        std::function<void(MergeReconciliationTest&)> also;
        std::string message;
    };
    auto tree_of = [](MergeReconciliationTest& t, std::string const& c) { return t.repo.git({"rev-parse", c + "^{tree}"}); };
    std::vector<Case> const cases = {
        {"not merged", nullptr, nullptr,
         "The guarded merge was not accepted; the base branch still points at its previous commit."},
        {"parents reversed",
         [&](MergeReconciliationTest& t) {
             // The tree equals the exact merge's; only the parent order differs.
             return t.repo.git({"commit-tree", tree_of(t, t.exact_merge()), "-p", t.source, "-p", t.base, "-m", "m"});
         },
         nullptr, "The base branch moved, but not to the exact guarded handover merge. The competing state was kept."},
        {"other contents",
         [&](MergeReconciliationTest& t) {
             // Here the parents are in order, but the tree is base's, without b.txt.
             return t.repo.git({"commit-tree", tree_of(t, t.base), "-p", t.base, "-p", t.source, "-m", "m"});
         },
         nullptr,
         "The base branch merge has different contents from the reviewed handover. The competing state was kept."},
        {"untracked file in the stale checkout", [](MergeReconciliationTest& t) { return t.exact_merge(); },
         [](MergeReconciliationTest& t) { t.repo.write("new.txt", "mine\n"); },
         "The accepted merge is present, but the base checkout has additional changes. They were preserved; merge "
         "recovery did not rewrite the checkout."},
        {"source moved", [](MergeReconciliationTest& t) { return t.exact_merge(); },
         [](MergeReconciliationTest& t) { t.repo.git({"branch", "-f", "feature", "main~1"}); },
         "The source branch no longer matches the reviewed handover commit."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // No old value is given, as the previous case may have left main anywhere. The clean is
        // needed too, since a hard reset keeps untracked files such as new.txt.
        repo.git({"update-ref", "refs/heads/main", base});
        repo.git({"reset", "-q", "--hard", base});
        repo.git({"clean", "-qfd"});
        repo.git({"branch", "-f", "feature", source});
        if (c.base_ref) move_main(c.base_ref(*this));
        // Runs after main has moved: in the last case main~1 is then the merge's first parent,
        // base, so feature leaves source.
        if (c.also) c.also(*this);
        // Taken after the case's own changes, so that only what reconcile() does can make a
        // difference.
        std::string const main_before = repo.git({"rev-parse", "main"});
        std::string const status_before = repo.git({"status", "--porcelain"});
        EXPECT_EQ(reconcile(), c.message);
        EXPECT_EQ(repo.git({"rev-parse", "main"}), main_before);
        EXPECT_EQ(repo.git({"status", "--porcelain"}), status_before);
    }
}

}  // namespace
}  // namespace ravel::test
