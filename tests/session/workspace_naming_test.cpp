// Branch names of fresh isolated checkouts and the isolation of the first
// disk admission.
#include <gtest/gtest.h>

#include "session/workspace_naming.h"

namespace ravel::test {
namespace {

TEST(WorkspaceNaming, BranchNamesCarryTheShortIdAndASlugOfTheName) {
    struct Case {
        std::string name;
        std::string want;
    };
    Case const cases[] = {
        {"Fix: Login  Page!!", "zq/0123abcd-fix-login-page"},
        {"--fix login page--", "zq/0123abcd-fix-login-page"},
        {"!!!", "zq/0123abcd-session"},
        {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "zq/0123abcd-session"},
        {"Caf\xc3\xa9 menu", "zq/0123abcd-caf-menu"},
        {std::string(31, 'a') + " b", "zq/0123abcd-" + std::string(31, 'a')},
        {std::string(40, 'x'), "zq/0123abcd-" + std::string(32, 'x')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(session::worktree_branch_name("0123abcd-ffff-4fff-8fff-ffffffffffff", c.name), c.want);
    }
}

TEST(WorkspaceNaming, TheFirstDiskAdmissionAssumesTheFallbackTheProjectWillTake) {
    using Kind = worktree::WorktreeReadiness::Kind;
    auto ready = [](Kind k) { return std::optional(worktree::WorktreeReadiness{k, "detail"}); };
    EXPECT_EQ(session::effective_initial_disk_isolation("worktree", false, std::nullopt), "worktree");
    EXPECT_EQ(session::effective_initial_disk_isolation("worktree", true, ready(Kind::NotAWorkTree)), "shared");
    EXPECT_EQ(session::effective_initial_disk_isolation("worktree", true, ready(Kind::RevisionUnresolved)), "shared");
    EXPECT_EQ(session::effective_initial_disk_isolation("worktree", true, ready(Kind::Ready)), "worktree");
    EXPECT_EQ(session::effective_initial_disk_isolation("worktree", true, ready(Kind::PrefixUnavailable)).error(),
              "Couldn't verify the opened project for disk admission: detail");
    EXPECT_EQ(session::effective_initial_disk_isolation("worktree", true, std::nullopt).error(),
              "Worktree readiness is required for automatic shared fallback");
    EXPECT_EQ(session::effective_initial_disk_isolation("shared", true, std::nullopt), "shared");
    EXPECT_EQ(session::effective_initial_disk_isolation("Worktree", true, ready(Kind::Ready)).error(),
              "isolation must be either `shared` or `worktree`");
}

}  // namespace
}  // namespace ravel::test
