// The task-share commands through the headless application: every one
// answers, refuses a bad identifier before asking for a token, and a
// signed-out desktop sends nothing to the service.
#include <gtest/gtest.h>

#include "support/fake_http_service.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// Sends each row to one application that never signs in and compares the whole answer. The refusal
// text tells which check answered first, so the table pins the order of the checks as well as the
// wording.
TEST(TaskShareCommandsBlackBox, EveryCommandAnswersThroughTheHarness) {
    // The folder and the service are declared before the harness and so are destroyed after it:
    // both outlast the application that uses them.
    TempDir dir;
    FakeHttpService cloud;
    Harness h({.data_dir = dir / "data",
               .home = dir / "home",
               .env = {{"RAVELTHORN_CLOUD_API_BASE_URL", cloud.base()}, {"RAVELTHORN_CLOUD_WEB_HOST", "cloud.test"}}});
    // Well-formed, yet nothing in this test stores a share or membership under it. It passes the
    // identifier check and shows what a command looks at next: the local binding, the local
    // membership or the sign-in.
    std::string const share = "11111111-1111-4111-8111-111111111111";
    // The answer of a call whose arguments passed the earlier checks and which then stopped at the
    // missing sign-in.
    std::string const connect_first = "Connect to Ravelthorn Cloud before using collaboration.";
    // Expected even though the desktop is signed out, which shows that the identifier is checked
    // before the sign-in.
    std::string const not_canonical = "Task-sync identifiers must be canonical lowercase UUIDs.";
    struct Case {
        std::string command;
        Json args;
        Json expected;  // the whole answer
    };
    // Several commands appear twice, once stopped by their arguments and once getting further. For
    // the invitation, "nobody" is refused as an address while "a@b" passes and meets the sign-in
    // refusal. For creating a share, "shared-board:x" is refused as a board, while a plain project
    // path goes on to the sign-in. The cancel row has a good project id, so its refusal is about
    // the invitation id. Listing the shared boards needs no sign-in and answers an empty array.
    Case const cases[] = {
        {"list_shared_task_boards", Json::object(), Json{{"ok", Json::array()}}},
        {"list_ravelthorn_cloud_task_shares", Json::object(), Json{{"err", connect_first}}},
        {"list_ravelthorn_cloud_task_share_members", Json{{"sharedProjectId", share}}, Json{{"err", connect_first}}},
        {"list_ravelthorn_cloud_task_share_members", Json{{"sharedProjectId", "X"}}, Json{{"err", not_canonical}}},
        {"list_ravelthorn_cloud_task_share_people", Json{{"sharedProjectId", share}}, Json{{"err", connect_first}}},
        {"list_ravelthorn_cloud_task_share_participants", Json{{"sharedProjectId", "X"}}, Json{{"err", not_canonical}}},
        {"sync_ravelthorn_cloud_task_share_presentation", Json{{"sharedProjectId", share}},
         Json{{"err", "This shared-board binding is not stored locally."}}},
        {"invite_ravelthorn_cloud_task_share_member", Json{{"sharedProjectId", share}, {"email", "nobody"}},
         Json{{"err", "Enter a valid email address to invite a collaborator."}}},
        {"invite_ravelthorn_cloud_task_share_member", Json{{"sharedProjectId", share}, {"email", "a@b"}},
         Json{{"err", connect_first}}},
        {"cancel_ravelthorn_cloud_task_share_invitation", Json{{"sharedProjectId", share}, {"invitationId", "X"}},
         Json{{"err", not_canonical}}},
        {"unshare_ravelthorn_cloud_task_share", Json{{"sharedProjectId", share}},
         Json{{"err", "This shared-board binding is not stored locally."}}},
        {"leave_ravelthorn_cloud_task_share", Json{{"membershipId", share}},
         Json{{"err", "This shared-board membership is not stored locally."}}},
        {"create_ravelthorn_cloud_task_share", Json{{"boardPath", "shared-board:x"}},
         Json{{"err", "Only a complete local task board can be shared."}}},
        {"create_ravelthorn_cloud_task_share", Json{{"boardPath", (dir / "project").string()}}, Json{{"err", connect_first}}},
        {"request_ravelthorn_cloud_task_share_key", Json{{"sharedProjectId", "X"}}, Json{{"err", not_canonical}}},
        {"complete_ravelthorn_cloud_task_share_pending_connections", Json{{"sharedProjectId", share}},
         Json{{"err", "This shared-board binding is not stored locally."}}},
        {"remove_ravelthorn_cloud_task_share_v2_member",
         Json{{"sharedProjectId", share}, {"memberAccountId", "22222222-2222-4222-8222-222222222222"}},
         Json{{"err", connect_first}}},
    };
    for (auto const& c : cases) {
        auto answer = h.call(c.command, c.args);
        // Drops the reply's id, which the expected objects leave out; the comparison below is of
        // the whole object, so any extra field would fail it.
        answer.erase("id");
        // The command and the answer are printed on failure, since the loop gives every row the
        // same source line.
        EXPECT_EQ(answer, c.expected) << c.command << " " << answer.dump();
    }
    // One check after the loop covers every row, including those that passed their argument checks
    // and were stopped only by the missing sign-in.
    EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace ravel::test
