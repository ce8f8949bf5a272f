/*
 * Sends task-sync requests to a fake cloud and checks both sides: what goes over the wire and how
 * each answer is turned into a value or an error. An answer passes through the status check, then
 * JSON parsing, then the reader given by the caller. Most helpers report a failure as one fixed
 * text, while the detailed variant keeps kind, status, code and message apart. The requests the
 * fake recorded show the method, headers and body, and that a refused key sends nothing.
 */
#include "task_collaboration/cloud_requests.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "task_collaboration/collaboration_fixture.h"
#include "task_collaboration/wire.h"

namespace ravel::task_collaboration {
namespace {

using testing::CollaborationFixture;

TEST(CloudTaskSyncRequests, AnswersBecomeTheirFixedTexts) {
    struct Case {
        int status;
        std::string body;
        std::string expected;  // "" for success
    };
    // The table covers the edges: 299 is still a success and 300 is not, and a repeated key makes
    // a body invalid. Code and message are used only if both are strings, otherwise just the
    // status is shown. An empty message drops the part after the colon, but an empty code stays as
    // "(, HTTP 401)".
    Case const cases[] = {
        {200, R"({"device_id":"d"})", ""},
        {299, R"({"device_id":"d","other":1})", ""},
        {204, "", "Ravelthorn Cloud returned an invalid task-sync response."},
        {200, "not json", "Ravelthorn Cloud returned an invalid task-sync response."},
        {200, R"({"device_id":"d","device_id":"e"})", "Ravelthorn Cloud returned an invalid task-sync response."},
        {300, R"({"device_id":"d"})", "Ravelthorn Cloud rejected the task-sync request (HTTP 300)."},
        {502, "<html>bad gateway</html>", "Ravelthorn Cloud rejected the task-sync request (HTTP 502)."},
        {403, R"({"error":{"code":"NOPE","message":" no, really \n"},"extra":1})",
         "Ravelthorn Cloud rejected the task-sync request (NOPE, HTTP 403):  no, really \n"},
        {403, R"({"error":{"code":"NOPE","message":""}})", "Ravelthorn Cloud rejected the task-sync request (NOPE, HTTP 403)."},
        {409, R"({"error":{"code":"X"}})", "Ravelthorn Cloud rejected the task-sync request (HTTP 409)."},
        {409, R"({"error":{"code":"X","message":null}})", "Ravelthorn Cloud rejected the task-sync request (HTTP 409)."},
        {401, R"({"error":{"code":"","message":"m"}})", "Ravelthorn Cloud rejected the task-sync request (, HTTP 401): m"},
    };
    CollaborationFixture f;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        f.cloud.answer("/v1/x", c.status, c.body);
        // Created anew for each case, so an id read earlier cannot satisfy the check.
        CloudTaskSyncDevice device;
        auto done = cloud_get(f.target(), "/v1/x", answer_into(device));
        if (c.expected.empty()) {
            EXPECT_TRUE(done);
            EXPECT_EQ(device.device_id, "d");
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.expected);
        }
    }
}

TEST(CloudTaskSyncRequests, SendsTheBearerBodyAndIdempotencyKey) {
    CollaborationFixture f;
    f.cloud.answer("/v1/y", 200, R"({"device_id":"d"})");
    CloudTaskSyncDevice device;
    // Deliberately not in alphabetical order: the body must keep the order in which the keys were
    // added.
    Json body = {{"b", 1}, {"a", 2}};
    ASSERT_TRUE(cloud_post_with_idempotency(f.target(), "/v1/y", body, testing::kDevice, answer_into(device)));
    auto sent = f.requests_to("/v1/y");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, R"({"b":1,"a":2})");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer token-1");
    EXPECT_EQ(sent[0].header("idempotency-key"), testing::kDevice);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");

    // A key that is not a canonical identifier sends nothing.
    auto refused = cloud_post_with_idempotency(f.target(), "/v1/y", body, "ABC", answer_into(device));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Task-sync identifiers must be canonical lowercase UUIDs.");
    // The count is still 1, which proves that the key is checked before anything is sent.
    EXPECT_EQ(f.requests_to("/v1/y").size(), 1u);
}

TEST(CloudTaskSyncRequests, DetailedFailuresKeepStatusCodeAndMessage) {
    CollaborationFixture f;
    f.cloud.answer("/v1/z", 409, R"({"error":{"code":"C","message":"M"}})");
    CloudTaskSyncDevice device;
    auto done = cloud_put_detailed(f.target(), "/v1/z", Json::object(), answer_into(device));
    ASSERT_FALSE(done);
    // Callers can branch on these fields without taking a text apart.
    EXPECT_EQ(done.error().kind, CloudTaskSyncRequestError::Kind::Rejected);
    EXPECT_EQ(done.error().status, 409);
    EXPECT_EQ(done.error().code, "C");
    EXPECT_EQ(done.error().message, "M");
    EXPECT_EQ(f.requests_to("/v1/z").at(0).method, "PUT");

    // No usable address, and no service at all.
    CloudRequestTarget nowhere{std::nullopt, "t"};
    EXPECT_EQ(cloud_get(nowhere, "/v1/z", answer_into(device)).error(),
              "Could not prepare the Ravelthorn Cloud connection.");
    // Port 1 on the local machine, where no service is expected to listen, so the connection
    // itself fails.
    CloudRequestTarget closed{std::string("http://127.0.0.1:1"), "t"};
    EXPECT_EQ(cloud_get(closed, "/v1/z", answer_into(device)).error(), "Ravelthorn Cloud could not be reached.");
}

TEST(CloudTaskSyncRequests, DeleteSendsNoBodyAndAnyJsonCanBeTheAnswer) {
    CollaborationFixture f;
    // A bare null is valid JSON and enough for any_answer.
    f.cloud.answer("/v1/d", 200, "null");
    ASSERT_TRUE(cloud_delete(f.target(), "/v1/d", any_answer));
    ASSERT_TRUE(cloud_post(f.target(), "/v1/d", Json::object(), any_answer));
    auto sent = f.requests_to("/v1/d");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "DELETE");
    // DELETE sends nothing at all, whereas a POST with an empty object sends "{}".
    EXPECT_EQ(sent[0].body, "");
    EXPECT_EQ(sent[1].body, "{}");
    // An empty body is not JSON, so even any_answer does not turn it into a success.
    f.cloud.answer("/v1/d", 200, "");
    EXPECT_EQ(cloud_delete(f.target(), "/v1/d", any_answer).error(),
              "Ravelthorn Cloud returned an invalid task-sync response.");
}

}  // namespace
}  // namespace ravel::task_collaboration
