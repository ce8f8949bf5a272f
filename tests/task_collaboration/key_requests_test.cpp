/*
 * Covers an editor desktop asking for the key of a shared board. The request needs a confirmed
 * device first: a new desktop registers on the way, while one with a stored identity declares its
 * capabilities. Only then is the key request filed and the answer checked, first for its shape,
 * then the epoch's range, then the state.
 */
#include "task_collaboration/key_requests.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "task_collaboration/collaboration_fixture.h"

namespace ravel::task_collaboration {
namespace {

using testing::CollaborationFixture;
using testing::kDevice;
using testing::kProject;

std::string key_requests_path() { return std::string("/v1/task-shares/") + kProject + "/key-requests"; }

TEST(KeyRequests, AFreshDesktopRegistersThenFilesItsRequest) {
    CollaborationFixture f;
    f.cloud.answer("/v1/task-sync/devices/challenges", 200, R"({"challenge_id":"c","nonce":"n","expires_at":"e"})");
    f.cloud.answer("/v1/task-sync/devices", 200, std::string(R"({"device_id":")") + kDevice + R"("})");
    f.cloud.answer(key_requests_path(), 200, R"({"state":"verification_pending","key_epoch":4,"note":"extra"})");
    auto result = request_ravelthorn_cloud_task_share_key(f.context, kProject);
    ASSERT_TRUE(result) << result.error();
    // The unknown "note" is accepted but not passed on, and key_epoch comes out as keyEpoch.
    EXPECT_EQ(dump_json(result->to_json()), R"({"state":"verification_pending","keyEpoch":4})");
    auto sent = f.requests_to(key_requests_path());
    ASSERT_EQ(sent.size(), 1u);
    // The body holds nothing but the device id, which this desktop received from the registration
    // made during the same call.
    EXPECT_EQ(sent[0].body, std::string(R"({"device_id":")") + kDevice + R"("})");
}

TEST(KeyRequests, AnswersAndArguments) {
    struct Case {
        char const* name;
        std::string project;
        std::string answer;
        std::string expected;
    };
    // The row with "fulfilled" and epoch 0 is wrong twice, and its epoch error shows which check
    // runs first. The values -1 and 1.5 fail earlier, as an invalid response, because they do not
    // fit an unsigned integer.
    Case const cases[] = {
        {"upper-case project", "6D3C1F2A-8B7E-4D5C-9E1F-0A2B3C4D5E6F", "",
         "Task-sync identifiers must be canonical lowercase UUIDs."},
        {"epoch checked before state", kProject, R"({"state":"fulfilled","key_epoch":0})",
         "Task-sync key epoch is outside the uint53 range."},
        {"another state", kProject, R"({"state":"fulfilled","key_epoch":2})",
         "Ravelthorn Cloud returned an invalid key-request state."},
        {"negative epoch", kProject, R"({"state":"verification_pending","key_epoch":-1})",
         "Ravelthorn Cloud returned an invalid task-sync response."},
        {"fractional epoch", kProject, R"({"state":"verification_pending","key_epoch":1.5})",
         "Ravelthorn Cloud returned an invalid task-sync response."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CollaborationFixture f;
        // The stored device id sends the call through the capability step, so that answer is
        // scripted instead of a challenge.
        f.store_identity();
        f.cloud.answer("/v1/task-sync/devices/capabilities", 200, R"({"supported_protocol_versions":["task-sync-v2"]})");
        f.cloud.answer(key_requests_path(), 200, c.answer);
        auto result = request_ravelthorn_cloud_task_share_key(f.context, c.project);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
        // An empty answer marks the row whose project id is malformed. It must be refused before
        // any request goes out, even the capability declaration.
        if (c.answer.empty()) EXPECT_TRUE(f.cloud.requests().empty());
    }
}

}  // namespace
}  // namespace ravel::task_collaboration
