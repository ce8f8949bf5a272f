/*
 * Drives the decision on an approval from request to stored result. A rejection is stored at once;
 * an approval first shows a confirmation built from the current record, waits for the user, and is
 * stored only if the record and, for a merge, the branch heads are still what was shown. The
 * dialogs here are mostly lambdas, and some change the database or the repository while they are
 * open, which is how the tests reach that second check. Other cases cover the shell's own reply
 * callback and the text of the dialog.
 */
#include <gtest/gtest.h>

#include <functional>

#include "commands_fixture.h"
#include "orchestration/commands/approval_commands.h"
#include "orchestration/store/approvals.h"
#include "support/git_repo.h"

namespace ravel::orchestration::test {
namespace {

namespace cmd = ravel::commands::orchestration;

// Confirmation texts made from the subject, so a test can see what was shown.
class ConfirmingEffects : public ScriptedEffects {
public:
    // The text holds the id but not the prompt, so an edited prompt has to be noticed in the
    // approval itself; the two texts would be equal. An approval that is no longer pending gets an
    // error instead of a text.
    Result<cmd::NativeApprovalConfirmation> build_native_approval_confirmation(
        OrchestrationNativeApprovalSubject const& subject,
        std::optional<cmd::OrchestrationNativeMergeSnapshot> const&) override {
        if (subject.approval.status != "pending")
            return std::unexpected(invalid_input("approval " + subject.approval.id + " is " + subject.approval.status +
                                                 ", not pending"));
        return cmd::NativeApprovalConfirmation{"Confirm orchestration step", "Approval ID: " + subject.approval.id,
                                               "Approve step", "Cancel"};
    }
};

class ApprovalCommandsTest : public CommandsFixture {
protected:
    OrchestrationRun run;
    ConfirmingEffects confirming;
    void SetUp() override {
        CommandsFixture::SetUp();
        run = start(start_input()).run;
    }
    // The step id and attempt tie the approval to the run; without a step id the native path
    // refuses it, as the unbound question further down shows.
    OrchestrationApproval request_gate() {
        RequestOrchestrationApprovalInput in;
        in.run_id = run.id;
        in.step_id = "approve";
        in.attempt = 1;
        in.binding_key = "approve";
        in.kind = "step";
        in.prompt = "Ship it?";
        auto requested = request_orchestration_approval(*db, in, clock);
        EXPECT_TRUE(requested) << requested.error().message();
        return requested->first;
    }
    // Uses the confirming effects, so the dialog callback sees the plain text above instead of the
    // fixture's own.
    std::expected<OrchestrationApproval, std::string> decide(std::string const& id, bool approved,
                                                             cmd::NativeApprovalConfirmer confirm) {
        return cmd::resolve_approval(shell, *state, confirming, {id, approved, "tester", std::nullopt}, confirm);
    }
};

TEST_F(ApprovalCommandsTest, ARejectionNeedsNoDialog) {
    OrchestrationApproval pending = request_gate();
    bool shown = false;
    // The callback would agree if it were asked, so only the flag can reveal that it was.
    auto rejected = decide(pending.id, false, [&](auto const&) -> std::expected<void, std::string> {
        shown = true;
        return {};
    });
    ASSERT_TRUE(rejected) << rejected.error();
    EXPECT_EQ(rejected->status, "rejected");
    EXPECT_FALSE(shown);
    EXPECT_EQ(emitted_types(), std::vector<std::string>{"approval.resolved"});
}

TEST_F(ApprovalCommandsTest, AnApprovalIsRecordedOnlyWhenTheUserConfirmedWhatDidNotChange) {
    struct Case {
        std::string name;
        // The dialog also gets the approval id, which does not exist yet when the table of cases
        // is built.
        std::function<std::expected<void, std::string>(cmd::NativeApprovalConfirmation const&, std::string const&)> dialog;
        std::string error;  // empty: approved
        std::string status_after;
    };
    Case const cases[] = {
        {"cancel", [](auto const&, auto const&) -> std::expected<void, std::string> {
             return std::unexpected(std::string("Native orchestration approval was cancelled"));
         },
         "Native orchestration approval was cancelled", "pending"},
        {"decided elsewhere meanwhile", [&](auto const&, std::string const& id) -> std::expected<void, std::string> {
             // Another decision lands while the dialog is open. The callback still agrees, yet the
             // rejection already stored must stand.
             EXPECT_TRUE(resolve_orchestration_approval(*db, {id, false, "other", std::nullopt}, clock));
             return {};
         },
         std::string(kRefused), "rejected"},
        {"edited meanwhile", [&](auto const&, std::string const&) -> std::expected<void, std::string> {
             // No WHERE is needed, as the table was emptied and holds just this approval. The
             // status stays pending, so it is the changed prompt that has to stop the approval.
             exec("UPDATE orchestration_approvals SET prompt = 'Ship it now?'");
             return {};
         },
         "Orchestration approval changed while the native dialog was open; review it again", "pending"},
        {"confirmed", [](auto const& shown, std::string const& id) -> std::expected<void, std::string> {
             EXPECT_EQ(shown.message, "Approval ID: " + id);
             return {};
         },
         "", "approved"},
    };
    for (Case const& c : cases) {
        // Each case starts from an empty table, which also lets the check below expect exactly one
        // row.
        exec("DELETE FROM orchestration_approvals");
        OrchestrationApproval pending = request_gate();
        auto decided = decide(pending.id, true, [&](cmd::NativeApprovalConfirmation const& shown) {
            return c.dialog(shown, pending.id);
        });
        if (c.error.empty()) {
            ASSERT_TRUE(decided) << c.name << ": " << decided.error();
        } else {
            ASSERT_FALSE(decided) << c.name;
            EXPECT_TRUE(decided.error().starts_with(c.error)) << c.name << ": " << decided.error();
        }
        auto listed = list_orchestration_approvals(*db, run.id);
        ASSERT_TRUE(listed && listed->size() == 1u) << c.name;
        EXPECT_EQ(listed->front().status, c.status_after) << c.name;
    }
}

TEST_F(ApprovalCommandsTest, TheShellDialogAnswersTheWaitingDecision) {
    struct Case {
        std::optional<bool> answer;  // none: the shell drops the callback
        std::string error;
    };
    Case const cases[] = {{true, ""},
                          {false, "Native orchestration approval was cancelled"},
                          {std::nullopt, "Native orchestration approval dialog closed unexpectedly"}};
    // Answers from another thread, so the waiting call has to take the reply across threads.
    // Without an answer, reply is simply dropped when the method returns, and the waiter must
    // notice that rather than wait for ever.
    class AnsweringShell : public ravel::test::FakeShell {
    public:
        std::optional<bool> answer;
        MessageDialogRequest seen;
        void show_message_dialog(MessageDialogRequest request, std::function<void(bool)> reply) override {
            seen = request;
            // Both values are copied into the lambda because the detached thread may outlive this
            // call and the shell.
            if (answer) std::thread([reply, a = *answer] { reply(a); }).detach();
        }
    };
    for (Case const& c : cases) {
        AnsweringShell dialog_shell;
        dialog_shell.answer = c.answer;
        auto answered = cmd::confirm_native_orchestration_approval(
            dialog_shell, {"Confirm orchestration step", "m", "Approve step", "Cancel"});
        EXPECT_EQ(dialog_shell.seen.confirm_label, "Approve step");
        EXPECT_TRUE(dialog_shell.seen.warning);
        if (c.error.empty())
            EXPECT_TRUE(answered);
        else
            EXPECT_EQ(answered.error(), c.error);
    }
}

TEST_F(ApprovalCommandsTest, TheDialogShowsTheRulesTextsAndOnlyBoundApprovalsReachIt) {
    OrchestrationApproval pending = request_gate();
    std::optional<cmd::NativeApprovalConfirmation> shown;
    // The fixture's own effects are used here, not the confirming ones, so the text tested below
    // is the one they build.
    auto approved = cmd::resolve_approval(shell, *state, *effects, {pending.id, true, "me", std::nullopt},
                                          [&](cmd::NativeApprovalConfirmation const& c) -> std::expected<void, std::string> {
                                              shown = c;
                                              return {};
                                          });
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_EQ(approved->status, "approved");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title, "Confirm orchestration step");
    EXPECT_EQ(shown->confirm_label, "Approve step");
    EXPECT_TRUE(shown->message.ends_with("Approve only if every value above matches your intent."));

    // With no step id, attempt or binding key the question can still be stored, but deciding it
    // through the native path is refused. The callback agrees, so the refusal is not the user's.
    RequestOrchestrationApprovalInput unbound;
    unbound.run_id = run.id;
    unbound.kind = "question";
    unbound.prompt = "Continue?";
    auto question = request_orchestration_approval(*db, unbound, clock);
    ASSERT_TRUE(question);
    EXPECT_EQ(decide(question->first.id, true, [](auto const&) -> std::expected<void, std::string> { return {}; }).error(),
              std::string(kRefused) + "native approval is missing stepId");
}

// A merge approval is confirmed against the live frontier of the writer's
// branch and its target; a commit while the dialog is open voids it.
TEST_F(ApprovalCommandsTest, AMergeFrontierThatMovedWhileTheDialogWasOpenIsRefused) {
    ravel::test::isolate_git_config();
    ravel::test::GitRepo repo(project);
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "writer"});
    repo.write("a.txt", "writer\n");
    repo.commit_all("writer work");
    // Back to main, so that the commit made during the dialog lands on the target branch and the
    // writer's branch stays put.
    repo.git({"checkout", "-q", "main"});
    // json('true') stores a JSON boolean; a bare 'true' would be stored as a string.
    exec("UPDATE orchestration_runs SET policy_json = json_set(policy_json, '$.requireMergeApproval', json('true'))");
    exec("UPDATE orchestration_step_attempts SET branch = 'writer' WHERE node_id = 'build'");

    RequestOrchestrationApprovalInput in;
    in.run_id = run.id;
    in.step_id = "build";
    in.attempt = 1;
    in.binding_key = "policy_merge_approval";
    in.snapshot_sha = std::string(64, 'a');
    in.kind = "merge";
    in.prompt = "Merge the build?";
    auto requested = request_orchestration_approval(*db, in, clock);
    ASSERT_TRUE(requested) << requested.error().message();

    std::optional<cmd::OrchestrationNativeMergeSnapshot> shown;
    class FrontierEffects : public ConfirmingEffects {
    public:
        std::optional<cmd::OrchestrationNativeMergeSnapshot>* seen = nullptr;
        Result<cmd::NativeApprovalConfirmation> build_native_approval_confirmation(
            OrchestrationNativeApprovalSubject const& subject,
            std::optional<cmd::OrchestrationNativeMergeSnapshot> const& snapshot) override {
            // Only the first snapshot is kept, so a second call after the dialog, when main has
            // moved, cannot overwrite what was shown. The pointer must be set before the first
            // call, which happens right after the class.
            if (!*seen) *seen = snapshot;
            return ConfirmingEffects::build_native_approval_confirmation(subject, snapshot);
        }
    } frontier;
    frontier.seen = &shown;
    auto decided = cmd::resolve_approval(shell, *state, frontier, {requested->first.id, true, std::nullopt, std::nullopt},
                                         [&](auto const&) -> std::expected<void, std::string> {
                                             // This commit moves main after the snapshot was
                                             // shown, so agreeing now would cover a merge the user
                                             // did not see.
                                             repo.write("b.txt", "b\n");
                                             repo.commit_all("landed meanwhile");
                                             return {};
                                         });
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error(), "Merge frontier changed while the native dialog was open; review it again");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->target_branch, "main");
    EXPECT_EQ(shown->source_sha, repo.git({"rev-parse", "writer"}));
    // The approval is still pending, so it can be decided again against the new frontier.
    EXPECT_EQ(list_orchestration_approvals(*db, run.id)->front().status, "pending");
}

}  // namespace
}  // namespace ravel::orchestration::test
