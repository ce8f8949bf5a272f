// What the owner and the editors do with a share: publish the title,
// invite and cancel, unshare and leave. Nothing local changes before the
// service has answered as required.
#include <gtest/gtest.h>

#include "cloud/key_store.h"
#include "task_collaboration/board_title_sync.h"
#include "task_collaboration/invitations.h"
#include "task_collaboration/share_fixture.h"
#include "task_collaboration/unshare_and_leave.h"

namespace ravel::task_collaboration {
namespace {

using namespace testing;

// Runs the owner's and the editor's actions on a share against set answers and checks both sides:
// the request that went out and what the local database and key store hold afterwards. Each test
// signs in, stores a binding and sets an answer for one path, then replaces that answer to go
// through the refusals. A successful status is not enough for publishing, inviting, cancelling or
// unsharing; the body has to confirm the action. Checks that need only local data come before any
// request, which the tests prove by comparing the request count before and after.
std::string const kPresentation = std::string("/v1/task-shares/") + kShare + "/presentation";

TEST(ShareTitle, OnlyTheOwnerPublishesTheTrimmedTitle) {
    ShareFixture f;
    f.sign_in();
    auto board = stored_owner_board();
    board.board_title = "  Launch plan ";
    f.store(board);
    f.answer(kPresentation, 200, R"({"board_title":"Launch plan"})");
    EXPECT_EQ(sync_ravelthorn_cloud_task_share_presentation(f.context(), f.boards(), kShare).value(), true);
    ASSERT_EQ(f.share_requests().size(), 1u);
    EXPECT_EQ(f.share_requests()[0].method, "PUT");
    EXPECT_EQ(f.share_requests()[0].body, R"({"board_title":"Launch plan"})");
    // Trimming applies to the text that is sent and compared. The stored title keeps its blanks.
    EXPECT_EQ(f.boards().local_board_for_share(kShare).value()->board_title, "  Launch plan ");

    struct Case {
        int status;
        std::string body;
        std::string expected;  // "false" for a false answer
    };
    // A 404 is not an error here but a successful call that returns false. With status 200 the
    // title must equal the trimmed one exactly: another letter case or one leading blank counts as
    // not confirmed.
    Case const cases[] = {
        {404, "", "false"},
        {200, R"({"board_title":"launch plan"})", "Ravelthorn Cloud did not confirm the shared board title."},
        {200, R"({"board_title":" Launch plan"})", "Ravelthorn Cloud did not confirm the shared board title."},
        {200, R"({"board_title":"Launch plan","v":1})", "Ravelthorn Cloud returned an invalid task-sync response."},
        {500, "", "Ravelthorn Cloud rejected the task-sync request (HTTP 500)."},
    };
    for (auto const& c : cases) {
        f.answer(kPresentation, c.status, c.body);
        auto got = sync_ravelthorn_cloud_task_share_presentation(f.context(), f.boards(), kShare);
        EXPECT_EQ(got ? (*got ? "true" : "false") : got.error(), c.expected) << c.body;
    }

    auto blank = board;
    blank.board_title = " ";
    f.store(blank);
    // Taken before the three local refusals below. The unchanged count at the end shows that a
    // blank title, an editor's binding and an unknown share are all turned down before a request
    // is sent.
    auto const sent = f.share_requests().size();
    EXPECT_EQ(sync_ravelthorn_cloud_task_share_presentation(f.context(), f.boards(), kShare).error(),
              "Shared board title is invalid.");
    // Replaces the owner's binding of the same share, so the next call finds an editor there.
    f.store(stored_editor_board());
    EXPECT_EQ(sync_ravelthorn_cloud_task_share_presentation(f.context(), f.boards(), kShare).error(),
              "Only the original board owner can update the shared board title.");
    EXPECT_EQ(sync_ravelthorn_cloud_task_share_presentation(f.context(), f.boards(), kOtherShare).error(),
              "This shared-board binding is not stored locally.");
    EXPECT_EQ(f.share_requests().size(), sent);
}

TEST(ShareInvitations, AddressRuleAndAnswers) {
    struct Case {
        std::string email;
        std::string expected;
    };
    // 319 letters and the "@" make 320 bytes, the longest address allowed; the case below adds one
    // more letter to pass the limit.
    std::string at320 = std::string(319, 'a') + "@";
    // The rule is deliberately loose: after trimming, the address must not be empty, must contain
    // an "@" and may have up to 320 bytes. A lone "@" therefore passes. The accented case has 2 +
    // 317 + 1 = 320 bytes and is just accepted.
    Case const local[] = {
        {"", "Enter a valid email address to invite a collaborator."},
        {" \t\n", "Enter a valid email address to invite a collaborator."},
        {"no-at-sign", "Enter a valid email address to invite a collaborator."},
        {at320 + "b", "Enter a valid email address to invite a collaborator."},
        {"\xC3\xA9" + std::string(317, 'a') + "@", ""},
        {"@", ""},
        {" \tann@example.com\n", ""},
    };
    for (auto const& c : local) {
        auto got = validated_invitation_email(c.email);
        EXPECT_EQ(got ? std::string() : got.error(), c.expected) << c.email;
    }

    ShareFixture f;
    f.sign_in();
    auto const path = std::string("/v1/task-shares/") + kShare + "/invitations";
    f.answer(path, 200, R"({"requested":true,"message":"Invited."})");
    ASSERT_TRUE(invite_ravelthorn_cloud_task_share_member(f.context(), kShare, "  ann@example.com "));
    EXPECT_EQ(f.share_requests().back().body, R"({"email":"ann@example.com"})");
    // Even with "requested" set to true, a message made only of blanks makes the answer count as a
    // refusal.
    f.answer(path, 200, R"({"requested":true,"message":"  "})");
    EXPECT_EQ(invite_ravelthorn_cloud_task_share_member(f.context(), kShare, "a@b").error(),
              "Ravelthorn Cloud could not accept the invitation request.");
    f.answer(path, 200, R"({"requested":true,"message":"ok","extra":1})");
    EXPECT_EQ(invite_ravelthorn_cloud_task_share_member(f.context(), kShare, "a@b").error(),
              "Ravelthorn Cloud returned an invalid task-sync response.");
    // Both arguments are bad, and the identifier message shows that the share id is checked before
    // the address.
    EXPECT_EQ(invite_ravelthorn_cloud_task_share_member(f.context(), "NOT", "bad").error(),
              "Task-sync identifiers must be canonical lowercase UUIDs.");

    // Serves merely as a well-formed UUID for the invitation; it has nothing to do with a share in
    // this test.
    auto const invitation = std::string(kOtherShare);
    f.answer(path + "/" + invitation, 200, R"({"ok":true,"cancelled_invitation_id":")" + invitation + "\"}");
    ASSERT_TRUE(cancel_ravelthorn_cloud_task_share_invitation(f.context(), kShare, invitation));
    EXPECT_EQ(f.share_requests().back().method, "DELETE");
    f.answer(path + "/" + invitation, 200, R"({"ok":false,"cancelled_invitation_id":")" + invitation + "\"}");
    EXPECT_EQ(cancel_ravelthorn_cloud_task_share_invitation(f.context(), kShare, invitation).error(),
              "Ravelthorn Cloud did not confirm cancellation of that invitation.");
    // Here "ok" is true but the id belongs to something else. The confirmation must name the very
    // invitation that was to be cancelled.
    f.answer(path + "/" + invitation, 200, R"({"ok":true,"cancelled_invitation_id":")" + std::string(kShare) + "\"}");
    EXPECT_EQ(cancel_ravelthorn_cloud_task_share_invitation(f.context(), kShare, invitation).error(),
              "Ravelthorn Cloud did not confirm cancellation of that invitation.");
}

TEST(ShareExit, UnshareRemovesTheBindingOnlyAfterAConfirmedDeletion) {
    ShareFixture f;
    f.sign_in();
    auto board = stored_owner_board();
    f.store(board);
    ASSERT_TRUE(upsert_project_task(*f.db, shareable_task("aaaaaaaa-0000-4000-8000-000000000001", board.board_path, 0)));
    auto const path = std::string("/v1/task-shares/") + kShare;
    // Both parts must hold: the state has to be "deleted" in lowercase and "ok" has to be true.
    // Each body breaks one of them.
    for (auto const& body : {R"({"ok":true,"state":"Deleted"})", R"({"ok":false,"state":"deleted"})"}) {
        f.answer(path, 200, body);
        EXPECT_EQ(unshare_ravelthorn_cloud_task_share(f.context(), f.boards(), kShare).error(),
                  "Ravelthorn Cloud did not confirm that the shared board was deleted.");
    }
    f.answer(path, 200, R"({"ok":true,"state":"deleted","x":1})");
    EXPECT_EQ(unshare_ravelthorn_cloud_task_share(f.context(), f.boards(), kShare).error(),
              "Ravelthorn Cloud returned an invalid task-sync response.");
    // Three refused answers have come in by now, and the binding must have survived them all.
    EXPECT_TRUE(f.boards().local_board_for_share(kShare).value().has_value());

    f.answer(path, 200, R"({"state":"deleted","ok":true})");
    ASSERT_TRUE(unshare_ravelthorn_cloud_task_share(f.context(), f.boards(), kShare));
    EXPECT_EQ(f.share_requests().back().method, "DELETE");
    EXPECT_FALSE(f.boards().local_board_for_share(kShare).value().has_value());
    // Unsharing ends the binding only. The owner's task stays in the project, in contrast to
    // leaving, which removes the tasks.
    EXPECT_EQ(list_project_tasks(*f.db, board.board_path).value().size(), 1u);
    // The binding is gone at this point, so a second unshare fails locally, as does the attempt on
    // an editor's binding. Neither may add a request.
    auto const sent = f.share_requests().size();
    EXPECT_EQ(unshare_ravelthorn_cloud_task_share(f.context(), f.boards(), kShare).error(),
              "This shared-board binding is not stored locally.");

    f.store(stored_editor_board());
    EXPECT_EQ(unshare_ravelthorn_cloud_task_share(f.context(), f.boards(), kShare).error(),
              "Only the original board owner can unshare this board.");
    EXPECT_EQ(f.share_requests().size(), sent);
}

TEST(ShareExit, LeaveMarksTheBindingLeftAndDeletesTheEpochKey) {
    ShareFixture f;
    f.sign_in();
    auto board = stored_editor_board();
    // An epoch other than the default 1 shows that the key to delete is chosen by the epoch stored
    // in the binding.
    board.key_epoch = 3;
    f.store(board);
    ASSERT_TRUE(upsert_project_task(*f.db, shareable_task("aaaaaaaa-0000-4000-8000-000000000001", board.board_path, 0)));
    auto const entry = std::make_pair(std::string(cloud::kTaskSyncService),
                                      std::string("epoch-key-v1:acct-1:") + kShare + ":3");
    // A key of the same account and share but of epoch 2. It must still be there afterwards, so
    // only the entry ending in ":3" may be deleted.
    auto const other = std::make_pair(std::string(cloud::kTaskSyncService),
                                      std::string("epoch-key-v1:acct-1:") + kShare + ":2");
    f.cloud.store->entries[entry] = "k3";
    f.cloud.store->entries[other] = "k2";
    auto const path = std::string("/v1/task-shares/memberships/") + kMembership + "/leave";

    // An empty body is not JSON, so the leave is refused despite status 200 and the binding stays
    // active.
    f.answer(path, 200, "");
    EXPECT_EQ(leave_ravelthorn_cloud_task_share(f.context(), f.boards(), kMembership).error(),
              "Ravelthorn Cloud returned an invalid task-sync response.");
    EXPECT_EQ(f.boards().local_board_for_share(kShare).value()->state, "active");

    // Any well-formed JSON will do as the answer: the empty array here and "null" further down are
    // both accepted, so the content is not examined.
    f.answer(path, 200, "[]");
    ASSERT_TRUE(leave_ravelthorn_cloud_task_share(f.context(), f.boards(), kMembership));
    EXPECT_EQ(f.share_requests().back().body, "{}");
    auto left = f.boards().local_board_for_share(kShare).value();
    ASSERT_TRUE(left);
    // The binding is kept and marked, not removed as it is after unsharing, while the board's
    // local tasks are deleted.
    EXPECT_EQ(left->state, "left");
    EXPECT_TRUE(list_project_tasks(*f.db, board.board_path).value().empty());
    EXPECT_FALSE(f.cloud.store->entries.contains(entry));
    EXPECT_TRUE(f.cloud.store->entries.contains(other));

    // A binding that cannot be written back: the request was sent, the binding stays.
    auto broken = board;
    broken.state = "active";
    // Epoch 0 gets through the direct write in store, but the leave refuses it when it saves the
    // new state. The error thus arises only after the service has accepted the leave.
    broken.key_epoch = 0;
    f.store(broken);
    f.answer(path, 200, "null");
    EXPECT_EQ(leave_ravelthorn_cloud_task_share(f.context(), f.boards(), kMembership).error(),
              "Shared board epoch values are invalid");
    EXPECT_EQ(f.boards().local_board_for_share(kShare).value()->state, "active");

    // The owner's binding carries the same membership id, so the lookup succeeds and the role is
    // what stops the call.
    f.store(stored_owner_board());
    EXPECT_EQ(leave_ravelthorn_cloud_task_share(f.context(), f.boards(), kMembership).error(),
              "Only an editor can leave a shared task board.");
    // Used here as a membership id that no stored binding has.
    EXPECT_EQ(leave_ravelthorn_cloud_task_share(f.context(), f.boards(), kOtherShare).error(),
              "This shared-board membership is not stored locally.");
}

}  // namespace
}  // namespace ravel::task_collaboration
