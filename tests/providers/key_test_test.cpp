/*
 * Runs the API key probe against a fake server with scripted replies and checks both the result
 * and the request that reached the fake. One base address stands in for four providers, so replies
 * are told apart by path alone, and the fake's request log keeps growing through a test. The
 * second test covers calls that get no HTTP answer at all, through a stalled reply and a closed
 * port.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "providers/key_test.h"
#include "support/fake_provider_api.h"

namespace ravel::providers {
namespace {

using test::FakeProviderApi;
using test::ScriptedReply;

ServiceEndpoints endpoints_of(FakeProviderApi const& fake) {
    ServiceEndpoints endpoints;
    for (auto const* name : {"anthropic", "openai", "gemini", "openrouter"}) endpoints.set(name, fake.base());
    return endpoints;
}

TEST(ApiKeyTest, EachProviderIsAskedOnceAndFailuresAreWorded) {
    FakeProviderApi fake;
    auto const endpoints = endpoints_of(fake);
    ScriptedReply html;
    html.status = 503;
    html.body = "<html><body>down</body></html>";
    // Anthropic and OpenAI are asked at the same path, so this one 401 serves both table rows. Its
    // error code is a string, which leaves the HTTP status as the number in the wording.
    fake.answer("/v1/models", test::json_reply(Json::parse(R"({"error":{"message":"bad key","code":"invalid_api_key"}})"), 401));
    fake.answer("/v1beta/models", test::json_reply(Json::parse(R"({"error":{"message":"nope"}})")));
    fake.answer("/api/v1/key", html);

    struct Case {
        char const* provider;
        bool ok;
        char const* detail;
        char const* key_header;
        char const* key_value;
    };
    Case const cases[] = {
        {"anthropic", false, "anthropic API error 401: bad key", "x-api-key", "k"},
        {"openai", false, "openai API error 401: bad key", "authorization", "Bearer k"},
        {"gemini", true, nullptr, "x-goog-api-key", "k"},  // a success status counts, whatever the body
        {"openrouter", false, "openrouter API error 503 Service Unavailable: Provider returned HTML error page",
         "authorization", "Bearer k"},
    };
    for (auto const& c : cases) {
        // The log is cumulative: exactly one more entry than before proves a single request, and
        // makes back() the one this row sent.
        auto before = fake.requests().size();
        auto result = test_api_key(c.provider, "k", "", endpoints);
        EXPECT_EQ(result.ok, c.ok) << c.provider;
        EXPECT_EQ(result.detail, c.detail ? std::optional<std::string>(c.detail) : std::nullopt) << c.provider;
        auto sent = fake.requests();
        ASSERT_EQ(sent.size(), before + 1) << c.provider;
        EXPECT_EQ(sent.back().method, "GET");
        EXPECT_EQ(sent.back().header(c.key_header), c.key_value);
        EXPECT_EQ(sent.back().body, "");
    }
    EXPECT_EQ(fake.requests()[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(dump_json(json::Writer<KeyTestResult>::write(test_api_key("gemini", "k", "any-model", endpoints))),
              R"({"ok":true})");
    // Names are matched by case. The four rows and the gemini call above make the five requests
    // counted below, so this call sent nothing.
    EXPECT_EQ(dump_json(json::Writer<KeyTestResult>::write(test_api_key("Anthropic", "k", "", endpoints))),
              R"({"ok":false,"detail":"Unknown provider: Anthropic"})");
    EXPECT_EQ(fake.requests().size(), 5u);
}

TEST(ApiKeyTest, NoAnswerIsARequestFailure) {
    FakeProviderApi fake;
    ScriptedReply stall;
    // The 5 s stall outlasts the 300 ms limit passed below, so the limit ends the call before a
    // status arrives.
    stall.delivery = ScriptedReply::Delivery::StallBeforeHead;
    stall.stall = std::chrono::seconds(5);
    fake.answer("/v1beta/models", stall);
    auto result = test_api_key("gemini", "k", "", endpoints_of(fake), std::chrono::milliseconds(300));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, "gemini request failed: operation timed out");
    EXPECT_EQ(kKeyTestTimeLimit, std::chrono::seconds(30));

    ServiceEndpoints closed;
    closed.set("openai", "http://127.0.0.1:1");
    auto refused = test_api_key("openai", "k", "", closed);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.detail->starts_with("openai request failed: ")) << *refused.detail;
}

}  // namespace
}  // namespace ravel::providers
