#include <gtest/gtest.h>

#include "expert_fixture.h"
#include "git_expert/network.h"

namespace ravel::git_expert {
namespace {

using test::error_of;

struct NetworkTest : test::ExpertFixture {
    RemoteConfigProof listed() { return remote_list_consistent(path).value().proof; }
    ExpertRefTarget local(std::string const& name) {
        return {ExpertRefKind::LocalBranch, name, repo.git({"rev-parse", "refs/heads/" + name})};
    }
    ExpertRefTarget tracking(std::string const& name) {
        return {ExpertRefKind::RemoteBranch, name, repo.git({"rev-parse", "refs/remotes/" + name})};
    }
};

TEST(NetworkErrors, FailureTextsAreClassified) {
    struct Case {
        std::string raw;
        GitErrorKind kind;
    };
    for (auto const& c : std::vector<Case>{
             {"fatal: Authentication failed for 'https://***@h/x'", GitErrorKind::Authentication},
             {"The requested URL returned error: HTTP 403", GitErrorKind::Authentication},
             {"fatal: could not read Username for 'https://h': terminal prompts disabled", GitErrorKind::Authentication},
             {"git@h: Permission denied (publickey).", GitErrorKind::Authentication},
             {" ! [rejected] main -> main (fetch first)", GitErrorKind::NonFastForward},
             {" ! [rejected] main (stale info)", GitErrorKind::NonFastForward},
             {"non-fast-forward; also HTTP 401", GitErrorKind::Authentication},
             {"fatal: repository not found", GitErrorKind::Unknown},
         }) {
        auto e = network_error("Couldn't push.", c.raw);
        EXPECT_EQ(e.kind, c.kind) << c.raw;
        EXPECT_EQ(e.raw, c.raw);
        EXPECT_EQ(e.message, "Couldn't push.");
    }
}

TEST_F(NetworkTest, RemoteBranchesAreReadFromTheRemoteItself) {
    add_origin();
    auto const tip = head();
    EXPECT_EQ(ls_remote_branch(path, "origin", "refs/heads/main").value(), tip);
    auto missing = error_of(ls_remote_branch(path, "origin", "refs/heads/nope"));
    EXPECT_EQ(missing.kind, GitErrorKind::BranchNotFound);
    EXPECT_EQ(missing.message, "Remote branch 'refs/heads/nope' does not exist or is ambiguous.");
    auto unreachable = error_of(ls_remote_branch(path, "nowhere", "refs/heads/main"));
    EXPECT_EQ(unreachable.message, "Couldn't verify branch 'refs/heads/main' on remote 'nowhere'.");
}

TEST_F(NetworkTest, UpstreamsBelongToTheLongestMatchingRemote) {
    add_origin();
    // Disjoint tracking namespaces, so git itself can tell the two apart.
    repo.git({"config", "remote.origin.fetch", "+refs/heads/main:refs/remotes/origin/main"});
    repo.git({"remote", "add", "origin/mirror", (dir / "origin.git").string()});
    repo.git({"fetch", "-q", "origin/mirror"});
    repo.git({"branch", "feature"});

    auto set = set_git_upstream(path, local("feature"), tracking("origin/mirror/main"), listed(), allow());
    ASSERT_TRUE(set) << set.error().message << " " << set.error().raw;
    EXPECT_EQ(set->message, "Set 'feature' to track 'origin/mirror/main'.");
    ASSERT_TRUE(set->remote);
    EXPECT_EQ(set->remote->name, "origin/mirror");
    EXPECT_EQ(repo.git({"config", "branch.feature.remote"}), "origin/mirror");

    auto main_set = set_git_upstream(path, local("main"), tracking("origin/main"), set->proof, allow());
    ASSERT_TRUE(main_set) << main_set.error().message;
    EXPECT_EQ(main_set->remote->name, "origin");
    EXPECT_EQ(main_set->proof.upstream, "origin/main");

    auto kinds = error_of(set_git_upstream(path, tracking("origin/main"), local("main"), main_set->proof, allow()));
    EXPECT_EQ(kinds.message, "Choose one local branch and one remote branch for tracking.");
}

TEST_F(NetworkTest, ARemoteBranchNamedLikeItsRemoteAloneHasNoOwner) {
    add_origin();
    repo.git({"update-ref", "refs/remotes/lonely", head()});
    repo.git({"remote", "add", "lonely", (dir / "origin.git").string()});
    auto e = error_of(set_git_upstream(path, local("main"), tracking("lonely"), listed(), allow()));
    EXPECT_EQ(e.kind, GitErrorKind::InvalidName);
    EXPECT_EQ(e.message, "The selected remote branch identity is invalid.");
    EXPECT_EQ(e.raw, "lonely");
}

}  // namespace
}  // namespace ravel::git_expert
