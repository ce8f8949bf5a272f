/*
 * Runs the reset of a closed session's checkout to an earlier commit, with real git on a project
 * of the test's own. The fixture stacks two commits on a linked checkout and stores its session as
 * closed; request() then describes a reset that is acceptable as things stand. The tests either
 * let that request through or break one part of the agreement behind it: a field of the request,
 * the stored or live sessions, or the checkout itself while the reset is under way. Refusals are
 * told apart by their kind or their exact message.
 */
#include <gtest/gtest.h>

#include "settings/worktree_roots.h"
#include "support/git_interposer.h"
#include "support/temp_dir.h"
#include "worktree/checkpoint_revert.h"
#include "worktree_fixture.h"

namespace ravel::worktree {
namespace {

using git::GitErrorKind;
using test::write_text;

// Records the repository events project context hears.
struct RecordingContext : ProjectContextHook {
    // Kept in order of arrival, so a test can check both what was reported and that a refused
    // reset added nothing.
    std::vector<std::pair<RepositoryEventKind, std::string>> events;
    void note_repository_event(RepositoryEventKind kind, std::string const& project_path) override {
        events.emplace_back(kind, project_path);
    }
};

struct CheckpointRevertTest : test::StateFixture {
    std::filesystem::path wt;
    // Commit ids of s1 from oldest to newest. The first is read before the fixture commits
    // anything, so it has neither b.txt nor c.txt; the third is the tip each test starts from.
    std::string first, second, third;

    void SetUp() override {
        StateFixture::SetUp();
        wt = checkout("s1");
        first = git_in(wt, {"rev-parse", "HEAD"});
        second = commit("b.txt");
        third = commit("c.txt");
        add_session("s1", "closed", wt.string(), "s1");
    }
    // Commits one new file whose name is also its content and its commit subject, and returns the
    // full id. A file's presence therefore tells whether its commit is still in the checkout.
    std::string commit(std::string const& file) {
        write_text(wt / file, file);
        git_in(wt, {"add", file});
        git_in(wt, {"commit", "-q", "-m", file});
        return git_in(wt, {"rev-parse", "HEAD"});
    }
    // The last field is the head the user is taken to have reviewed. It is read at the time of the
    // call, so a request built before the branch moves is stale afterwards, while one built after
    // the move is not.
    CheckpointRevertRequest request(std::string sha) {
        return {"s1", project().string(), wt.string(), "s1", std::move(sha), git_in(wt, {"rev-parse", "HEAD"})};
    }
};

TEST_F(CheckpointRevertTest, MovesTheBranchBackToAnAncestor) {
    auto context = std::make_shared<RecordingContext>();
    state->project_context_manager = context;
    // HEAD~1 is resolved in the checkout, where HEAD is the third commit, so the answer must carry
    // the full id of the second.
    auto done = revert_worktree_checkpoint_for_state(*state, request("HEAD~1"));
    ASSERT_TRUE(done) << done.error().message << " " << done.error().raw;
    EXPECT_EQ(json::write(*done).dump(),
              R"({"message":"Branch reset to commit.","undo":null,"newSha":")" + second + R"(","branch":null})");
    // Only the third commit added c.txt, so the file goes when the work tree follows the branch
    // back.
    EXPECT_FALSE(std::filesystem::exists(wt / "c.txt"));
    ASSERT_EQ(context->events.size(), 1u);
    EXPECT_EQ(context->events[0].first, RepositoryEventKind::WorktreeChange);
    EXPECT_EQ(context->events[0].second, project().string());
    // The event belongs to a reset that took place: the refused one leaves the count at 1.
    ASSERT_FALSE(revert_worktree_checkpoint_for_state(*state, request("feedface")));
    EXPECT_EQ(context->events.size(), 1u);
    // A short id works too; the current HEAD only discards tracked edits.
    write_text(wt / "a.txt", "edited");
    // The branch already stands at the second commit here, so this reset moves nothing and its one
    // visible effect is a.txt going back to its committed text.
    ASSERT_TRUE(revert_worktree_checkpoint_for_state(*state, request(second.substr(0, 10))));
    EXPECT_EQ(test::read_text(wt / "a.txt"), "a\n");
}

// The user commits or switches branch in the checkout right before the reset:
// the branch keeps the user's commit, the other branch is not moved, the files
// are those of the user's HEAD, and the answer says the branch changed.
TEST_F(CheckpointRevertTest, WhatTheUserDidInTheCheckoutMeanwhileStays) {
    // A second branch at the first commit. If the reset acted on whatever branch is checked out,
    // the switch below would expose this one to it.
    git_in(wt, {"branch", "side", first});
    struct Case {
        char const* name;
        std::string user;  // shell, in the checkout, right before git resets
        std::string message;
        std::string branch_tip_subject;  // of s1 afterwards
    };
    Case const cases[] = {
        {"a commit of the user's", "echo mine > mine.txt && \"$real\" add mine.txt && \"$real\" commit -qm mine",
         "The branch changed after it was reviewed. Refresh its commit history.", "mine"},
        {"a switch to another branch", "\"$real\" switch -q side",
         "The workspace branch changed. Refresh Merge Queue before resetting.", "mine"},
    };
    int n = 0;
    // The cases build on each other: the first leaves a commit named "mine" on s1, and the second
    // switches away from that tip, which is why both expect the same subject.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const side = git_in(wt, {"rev-parse", "side"});
        // Built before the user's step, so its expected head is the tip from before that step.
        auto const req = request(first);
        std::optional<std::expected<git::GitOpResult, git::GitOpError>> done;
        {
            // The user's command runs when git is called with "reset --hard", which is after the
            // checks made ahead of the reset. The inner scope ends the interposer before the
            // assertions below run git themselves.
            test::GitInterposer user(dir / ("interposer-" + std::to_string(n++)), {{"reset --hard", c.user, ""}});
            done = revert_worktree_checkpoint_for_state(*state, req);
        }
        // The star opens the optional; what is tested is the result inside it.
        ASSERT_FALSE(*done);
        EXPECT_EQ(done->error().kind, GitErrorKind::StalePreview);
        EXPECT_EQ(done->error().message, c.message);
        EXPECT_EQ(git_in(wt, {"rev-parse", "side"}), side);
        EXPECT_EQ(git_in(wt, {"log", "-1", "--format=%s", "s1"}), c.branch_tip_subject);
        EXPECT_EQ(git_in(wt, {"status", "--porcelain"}), "");  // the files are those of the user's HEAD
    }
}

TEST_F(CheckpointRevertTest, RefusalsLeaveTheCheckoutAlone) {
    repo->write("x.txt", "x");
    // Committed in the project after the checkout was made. Linked checkouts share one object
    // store, so the id resolves there but is no ancestor of s1.
    std::string foreign = repo->commit_all("foreign");
    struct Case {
        char const* label;
        // Spoils a request that would otherwise reset to the first commit, so the refusal can come
        // only from the field changed here.
        std::function<void(CheckpointRevertRequest&)> edit;
        GitErrorKind kind;
        std::string message;
    } const cases[] = {
        {"unknown session", [](auto& r) { r.session_id = "nope"; }, GitErrorKind::ProtectedBranch,
         "Reset is unavailable because the closed session no longer exists."},
        {"other branch", [](auto& r) { r.branch = "main"; }, GitErrorKind::ProtectedBranch,
         "Reset is available only for the exact closed session workspace."},
        {"other project", [&](auto& r) { r.project_path = (dir / "data").string(); }, GitErrorKind::ProtectedBranch,
         "Reset is available only for the exact closed session workspace."},
        {"reviewed head moved", [&](auto& r) { r.expected_head = second; }, GitErrorKind::StalePreview,
         "The branch changed after it was reviewed. Refresh its commit history."},
        {"blank commit", [](auto& r) { r.sha = "  "; }, GitErrorKind::InvalidName, "No commit selected."},
        {"option", [](auto& r) { r.sha = "--all"; }, GitErrorKind::InvalidName,
         "That commit does not exist in this repository."},
        {"unknown commit", [](auto& r) { r.sha = "feedface"; }, GitErrorKind::InvalidName,
         "That commit does not exist in this repository."},
        {"not in history", [&](auto& r) { r.sha = foreign; }, GitErrorKind::InvalidName,
         "That commit is not in this branch's history."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = request(first);
        c.edit(r);
        auto refused = revert_worktree_checkpoint_for_state(*state, r);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().message, c.message);
        // Besides showing that nothing moved, this keeps the next case's request valid, since its
        // expected head is read from the same checkout.
        EXPECT_EQ(git_in(wt, {"rev-parse", "HEAD"}), third);
    }
}

TEST_F(CheckpointRevertTest, OwnershipAndWorkspaceChecks) {
    // Another stored session resumed into the same checkout.
    add_session("s2", "connected", wt.string(), "s1");
    // The session named in the request is closed; the connected row of s2 on the same path is
    // enough to refuse.
    auto refused = revert_worktree_checkpoint_for_state(*state, request(first));
    EXPECT_EQ(refused.error().message, "Reset is unavailable because another session still owns this workspace.");
    // Closing s2 removes the stored obstacle, so the next refusal has to come from the live
    // record.
    ASSERT_TRUE(update_session_status(*db, "s2", "closed"));

    // A live record of the session itself (resumed meanwhile).
    {
        // The guard ends with this block, before the reset below consults the same sessions. The
        // stored row of s1 still says closed, so the live record must outweigh it.
        auto sessions = state->sessions.lock();
        SessionInfo info;
        info.id = "s1";
        info.status = SessionStatus::Connected;
        info.worktree_path = wt.string();
        (*sessions)["s1"] = info;
    }
    refused = revert_worktree_checkpoint_for_state(*state, request(first));
    EXPECT_EQ(refused.error().message, "Reset is unavailable because another session still owns this workspace.");
    state->sessions.lock()->clear();

    // Checked out elsewhere by hand.
    git_in(wt, {"checkout", "-q", "--detach"});
    // Detaching keeps HEAD at the same commit, so the expected head still matches and the missing
    // branch is what refuses.
    refused = revert_worktree_checkpoint_for_state(*state, request(first));
    EXPECT_EQ(refused.error().kind, GitErrorKind::StalePreview);
    EXPECT_EQ(refused.error().message, "The workspace branch changed. Refresh Merge Queue before resetting.");
    git_in(wt, {"checkout", "-q", "s1"});

    // The primary checkout is never reset.
    auto primary = revert_worktree_checkpoint_inner(project(), project(), "main", first, git_in(project(), {"rev-parse", "HEAD"}));
    EXPECT_EQ(primary.error().message, "Refusing to reset anything except a Ravelthorn-managed isolated workspace.");
    // The inner function takes paths and ids directly, with no session involved. A folder that is
    // no repository gets a kind of its own.
    EXPECT_EQ(revert_worktree_checkpoint_inner(project(), dir / "data", "s1", first, third).error().kind,
              GitErrorKind::NotARepo);
}

}  // namespace
}  // namespace ravel::worktree
