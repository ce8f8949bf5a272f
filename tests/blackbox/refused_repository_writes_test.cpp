// The writes and reads outside the guarded git write commands, through the
// headless application, in a repository git refuses (another user's, not in
// safe.directory): the handover and merge-resolution commands, the
// checkpoint revert, the studio restore, the branch diff, the reclaim of a
// checkout and the merge whose session-ownership check runs while
// supervised integration is switched on.
// Each answers with git's own words and remedy, as plain git does, and
// changes nothing; in a folder that is no repository each still answers as
// it did.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "planted_database.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/other_owner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// The facts the callers are given, as the front end would have reviewed them.
struct RefusalScene {
    std::string path;
    std::string base;   ///< main's tip
    std::string tip;    ///< feature's tip
    std::string tree;   ///< main's tree
    std::string session;
};

struct RefusalCaller {
    char const* command;
    std::function<Json(RefusalScene const&)> args;
    /// What a folder that is no repository is answered (kind, message).
    std::string no_repo_kind = "notARepo";
    std::string no_repo_message = "This folder is not a Git repository.";
};

std::vector<RefusalCaller> refusal_callers() {
    auto merge = [](RefusalScene const& s) {
        return Json{{"projectPath", s.path},    {"sourceBranch", "feature"}, {"sourceTip", s.tip},
                    {"expectedBaseBranch", "main"}, {"expectedBaseHead", s.base}};
    };
    auto resolution = [](RefusalScene const& s) {
        return Json{{"worktreePath", s.path}, {"expectedSourceBranch", "feature"}, {"expectedSourceHead", s.tip},
                    {"baseBranch", "main"}, {"expectedBaseHead", s.base}};
    };
    auto finalizing = [resolution](RefusalScene const& s) {
        Json a = resolution(s);
        a["expectedResolutionTreeSha"] = s.tree;
        a["message"] = "Merge main into feature";
        return a;
    };
    auto integration = [](RefusalScene const& s) {
        return Json{{"projectPath", s.path}, {"sourceBranch", "feature"}, {"expectedSourceTip", s.tip},
                    {"baseBranch", "main"}};
    };
    return {
        {"read_handover_artifact",
         [](RefusalScene const& s) {
             return Json{{"projectPath", s.path}, {"artifactCommitSha", s.tip},
                         {"artifactRelativePath", ".ravelthorn/handovers/a.md"}};
         }},
        {"verify_handover_target",
         [](RefusalScene const& s) {
             return Json{{"worktreePath", s.path}, {"expectedHead", s.tip}, {"requiredAncestor", s.base},
                         {"artifactCommitSha", s.tip}, {"artifactRelativePath", ".ravelthorn/handovers/a.md"}};
         }},
        {"get_handover_checkout_identity", [](RefusalScene const& s) { return Json{{"projectPath", s.path}}; }},
        {"merge_handover_guarded", merge},
        {"reconcile_handover_merge", merge},
        {"verify_branch_integration", integration},
        {"delete_integrated_branch_guarded", integration},
        {"commit_handover_checkpoint",
         [](RefusalScene const& s) {
             return Json{{"worktreePath", s.path},          {"expectedBranch", "main"},
                         {"expectedHeadSha", s.base},       {"expectedIndexTreeSha", s.tree},
                         {"expectedWorktreeTreeSha", s.tree}, {"message", "checkpoint"}};
         }},
        {"commit_handover_artifact",
         [](RefusalScene const& s) {
             return Json{{"worktreePath", s.path}, {"expectedBranch", "main"}, {"expectedHeadSha", s.base},
                         {"expectedWorktreeTreeSha", s.tree}, {"markdown", "# Next\n"}};
         }},
        {"get_merge_resolution_state", resolution},
        {"prepare_merge_resolution", resolution},
        {"finalize_merge_resolution", finalizing},
        {"finalize_source_repair", finalizing},
        {"revert_worktree_checkpoint",
         [](RefusalScene const& s) {
             return Json{{"sessionId", s.session}, {"projectPath", s.path}, {"worktreePath", s.path},
                         {"branch", "main"},       {"sha", s.base},         {"expectedHead", s.base}};
         }},
        {"studio_restore_turn", [](RefusalScene const& s) { return Json{{"worktreePath", s.path}, {"targetSha", s.base}}; }},
        {"branch_diff", [](RefusalScene const& s) { return Json{{"projectPath", s.path}, {"branch", "feature"}}; }},
        // Supervised integration is switched on: the merge asks first whether
        // a session owns the branch.
        {"merge_branch_guarded",
         [](RefusalScene const& s) {
             return Json{{"projectPath", s.path},       {"source", "feature"},     {"expectedTarget", "main"},
                         {"expectedSourceSha", s.tip}, {"expectedTargetSha", s.base}, {"message", nullptr}};
         },
         "unknown", "Couldn't verify whether a Ravelthorn session owns this branch. Nothing was changed."},
    };
}

struct RefusedRepositoryWrites : ::testing::Test {
    TempDir dir;
    ScopedEnv dates;
    RefusedRepositoryWrites() {
        isolate_git_config();
        dates.set("GIT_AUTHOR_DATE", "2024-05-01T10:00:00Z").set("GIT_COMMITTER_DATE", "2024-05-01T10:00:00Z");
    }
    Harness::Options options() {
        return {.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}};
    }
};

// Each caller in a repository of another user and in a folder that is no
// repository: the first answers with git's words and remedy ("Nothing was
// changed." after them, kind unknown; for the studio restore a gitFailed
// with the same text), the second as before. The refused repository is
// never added to safe.directory and nothing in it changes.
TEST_F(RefusedRepositoryWrites, ARepositoryGitRefusesIsRefusedWithGitsOwnWords) {
    // main, and a branch feature one commit ahead; a closed session owned
    // the checkout.
    GitRepo repo(dir / "theirs");
    repo.write("a.txt", "a\n");
    RefusalScene refused{repo.path().string(), repo.commit_all("first"), "", repo.git({"rev-parse", "HEAD^{tree}"}), "s-theirs"};
    repo.git({"switch", "-q", "-c", "feature"});
    repo.write("b.txt", "b\n");
    refused.tip = repo.commit_all("feature");
    repo.git({"switch", "-q", "main"});
    fs::create_directories(dir / "plain");
    RefusalScene plain{(dir / "plain").string(), refused.base, refused.tip, refused.tree, "s-plain"};

    std::string sessions;
    for (RefusalScene const* s : {&refused, &plain})
        sessions += fmt::format(
            "INSERT INTO sessions (id, agent_id, name, project_path, status, created_at, isolation, worktree_path, "
            "branch) VALUES ('{0}', 'claude_code', '{0}', '{1}', 'closed', '2024-01-01T00:00:00Z', 'worktree', "
            "'{1}', 'main');",
            s->session, s->path);
    fs::create_directories(dir / "data");
    plant(dir / "data" / "ravelthorn.db", sessions);
    write_text(dir / "data" / "settings.json", R"({"supervisedGitIntegration": true})");

    bool const another_owner = ::geteuid() == 0 && give_to_another_user(repo.path());
    if (!another_owner) std::cout << "[ skipped ] the refused repository: only root can give a repository to another user\n";
    std::string words;
    std::string refs_before;
    if (another_owner) {
        auto const status = run_git_in(repo.path(), {"status"});
        ASSERT_NE(status.code, 0);
        words = std::string(trim(status.err));
        ASSERT_NE(words.find("detected dubious ownership"), std::string::npos) << words;
        ASSERT_NE(words.find("git config --global --add safe.directory " + refused.path), std::string::npos) << words;
        refs_before = run_git_in(repo.path(), {"-c", "safe.directory=*", "show-ref", "--head"}).out;
    }

    Harness h(options());
    for (auto const& c : refusal_callers()) {
        SCOPED_TRACE(c.command);
        auto const none = h.call(c.command, c.args(plain));
        if (std::string(c.command) == "studio_restore_turn") {
            EXPECT_EQ(none["err"]["code"], "notARepo") << none.dump();
        } else {
            EXPECT_EQ(none["err"]["kind"], c.no_repo_kind) << none.dump();
        }
        EXPECT_EQ(none["err"]["message"], c.no_repo_message) << none.dump();
        if (!another_owner) continue;

        auto const reply = h.call(c.command, c.args(refused));
        EXPECT_EQ(reply["err"]["message"], words + "\nNothing was changed.") << reply.dump();
        if (std::string(c.command) == "studio_restore_turn") {
            EXPECT_EQ(reply["err"]["code"], "gitFailed") << reply.dump();
            EXPECT_EQ(reply["err"]["detail"], words) << reply.dump();
        } else {
            EXPECT_EQ(reply["err"]["kind"], "unknown") << reply.dump();
            EXPECT_EQ(reply["err"]["raw"], words) << reply.dump();
        }
    }
    // A reclaim of a session's checkout keeps it and says why: git's words
    // where git refuses the project, else that git lists no such checkout.
    auto const reclaim = [&](RefusalScene const& s) {
        auto const checkout = (dir / "rh" / "worktrees" / "p" / s.session).string();
        auto reply = h.call("reclaim_worktrees", {{"requests", Json::array({Json::array({s.path, checkout, nullptr})})}});
        EXPECT_EQ(reply["ok"]["removedCount"], 0) << reply.dump();
        return reply["ok"]["items"][0]["reason"];
    };
    EXPECT_EQ(reclaim(plain), "This checkout is no longer registered.");
    if (another_owner) {
        EXPECT_EQ(reclaim(refused), words);
        EXPECT_FALSE(holds_files_of_mine(repo.path()));
        EXPECT_EQ(run_git_in(repo.path(), {"-c", "safe.directory=*", "show-ref", "--head"}).out, refs_before);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
