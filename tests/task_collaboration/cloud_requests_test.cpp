// How every task-share request turns an answer into a value or one of the
// fixed refusal texts.
#include <gtest/gtest.h>

#include "support/fake_http_service.h"
#include "task_collaboration/cloud_requests.h"

namespace ravel::task_collaboration {
namespace {

TEST(CloudTaskShareRequests, AnswersBecomeTheFixedTexts) {
    struct Case {
        int status;
        std::string body;
        std::string expected;  // "" for success
    };
    Case const cases[] = {
        {200, R"({"ok":true})", ""},
        {299, R"({"ok":true})", ""},
        {204, "", "Ravelthorn Cloud returned an invalid task-sync response."},
        {200, "not json", "Ravelthorn Cloud returned an invalid task-sync response."},
        {200, R"({"ok":1})", "Ravelthorn Cloud returned an invalid task-sync response."},
        {300, R"({"ok":true})", "Ravelthorn Cloud rejected the task-sync request (HTTP 300)."},
        {502, "<html>bad gateway</html>", "Ravelthorn Cloud rejected the task-sync request (HTTP 502)."},
        {403, R"({"error":{"code":"FORBIDDEN","message":" not yours \n"},"trace":1})",
         "Ravelthorn Cloud rejected the task-sync request (FORBIDDEN, HTTP 403):  not yours \n"},
        {403, R"({"error":{"code":"FORBIDDEN","message":""}})",
         "Ravelthorn Cloud rejected the task-sync request (FORBIDDEN, HTTP 403)."},
        {404, R"({"error":{"code":"","message":"gone"}})", "Ravelthorn Cloud rejected the task-sync request (, HTTP 404): gone"},
        {409, R"({"error":{"code":"X","message":null}})", "Ravelthorn Cloud rejected the task-sync request (HTTP 409)."},
        {401, R"({"error":{"code":"X"}})", "Ravelthorn Cloud rejected the task-sync request (HTTP 401)."},
    };
    for (auto const& c : cases) {
        test::FakeHttpService service;
        service.answer("/v1/task-shares/x", c.status, c.body);
        CloudRequestTarget target{service.base(), "secret-token"};
        bool ok = false;
        auto done = cloud_get(target, "/v1/task-shares/x", [&](Json const& v) {
            if (!v.is_object() || !v.contains("ok") || !v["ok"].is_boolean()) return false;
            ok = v["ok"].get<bool>();
            return true;
        });
        if (c.expected.empty()) {
            EXPECT_TRUE(done && ok) << c.status;
        } else {
            ASSERT_FALSE(done) << c.status;
            EXPECT_EQ(done.error(), c.expected) << c.status;
        }
        // One attempt only, with the bearer token, whatever the answer.
        ASSERT_EQ(service.requests().size(), 1u) << c.status;
        EXPECT_EQ(service.requests()[0].header("authorization"), "Bearer secret-token");
    }
}

TEST(CloudTaskShareRequests, MethodsBodiesAndTheIdempotencyKey) {
    test::FakeHttpService service;
    service.answer("/v1/p", 200, "null");
    CloudRequestTarget target{service.base(), "t"};
    ASSERT_TRUE(cloud_delete(target, "/v1/p", any_answer));
    ASSERT_TRUE(cloud_put_detailed(target, "/v1/p", Json{{"b", 1}}, any_answer));
    EXPECT_EQ(cloud_post_with_idempotency(target, "/v1/p", Json::object(), "NOT-A-UUID", any_answer).error(),
              "Task-sync identifiers must be canonical lowercase UUIDs.");
    ASSERT_TRUE(cloud_post_with_idempotency(target, "/v1/p", Json::object(), "11111111-1111-4111-8111-111111111111",
                                            any_answer));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);  // the refused key sent nothing
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, R"({"b":1})");
    EXPECT_EQ(requests[2].header("idempotency-key"), "11111111-1111-4111-8111-111111111111");

    auto unreachable = cloud_get(CloudRequestTarget{"http://127.0.0.1:1", "t"}, "/v1/p", any_answer);
    EXPECT_EQ(unreachable.error(), "Ravelthorn Cloud could not be reached.");
    auto detailed = cloud_get_detailed(target, "/v1/missing", any_answer);
    ASSERT_FALSE(detailed);
    EXPECT_EQ(detailed.error().kind, CloudTaskSyncRequestError::Kind::Rejected);
    EXPECT_EQ(detailed.error().status, 404);
}

}  // namespace
}  // namespace ravel::task_collaboration
