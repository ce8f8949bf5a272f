/*
 * Checks the client that sends recall prompts to the language model providers, with every endpoint
 * pointed at a fake server inside the test. The server is given its replies first, then a client
 * is built and called, and the recorded requests show what was really sent. Covered are refusals
 * before sending, cost from token counts, provider errors and the time limit, followed by the
 * small text and key helpers.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "recall/llm_client.h"
#include "runtime/task_pool.h"
#include "support/fake_provider_api.h"

namespace ravel::recall {
namespace {

using ravel::test::FakeProviderApi;

// Members are destroyed in reverse order, so the pool goes before the fake server that its tasks
// may still be talking to.
struct RecallLlmClientTest : ::testing::Test {
    FakeProviderApi fake;
    TaskPool pool;

    ravel::providers::ServiceEndpoints endpoints() {
        ravel::providers::ServiceEndpoints e;
        // The overrides are kept in a named variable because the loop below walks through
        // references into them.
        Json const overrides = fake.endpoint_overrides();
        for (auto const& [name, base] : overrides.items()) e.set(name, base.get<std::string>());
        return e;
    }
    // Without an argument the client has no prices, and every call then costs 0.
    RealLlmClient client(PriceList prices = {}) { return RealLlmClient(std::move(prices), endpoints(), pool); }
    static LlmRequest request(std::string provider, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return LlmRequest{std::move(provider), "m-1", "sys", "user", "off", timeout, true};
    }
};

TEST_F(RecallLlmClientTest, RefusalsBeforeAnyRequest) {
    struct Case {
        std::string provider;
        std::string key;
        std::string message;
    };
    // The key is checked before the provider name: "nobody" is unknown as well, but without a key
    // the message is about the key. Provider names are case-sensitive, so "Anthropic" is unknown.
    Case const cases[] = {
        {"openrouter", "k", "config error: unknown provider: openrouter"},
        {"Anthropic", "k", "config error: unknown provider: Anthropic"},
        {"nobody", "", "config error: no API key configured for provider nobody"},
        {"google", "", "config error: no API key configured for provider google"},
    };
    auto c = client();
    for (auto const& k : cases) {
        SCOPED_TRACE(k.provider);
        auto r = c.call(request(k.provider), k.key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), k.message);
    }
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(RecallLlmClientTest, ProvidersAndPrices) {
    fake.answer(FakeProviderApi::gemini_path("m-1"), ravel::test::json_reply(ravel::test::gemini_reply("g", 2000, 500)));
    fake.answer(FakeProviderApi::openai_path(), ravel::test::json_reply(ravel::test::chat_completion_reply("o", 3, 4)));
    fake.answer(FakeProviderApi::anthropic_path(), ravel::test::json_reply(Json{{"content", {{{"type", "text"}, {"text", "a"}}}}}));
    auto priced = client({{"other", {9, 9}}, {"m-1", {1.0, 4.0}}});
    // Both names reach the same Gemini endpoint, and the reply reports the name that the caller
    // used.
    for (std::string provider : {"google", "gemini"}) {
        auto r = priced.call(request(provider), "key-g");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->text, "g");
        EXPECT_EQ(r->provider, provider);
        EXPECT_EQ(r->model, "m-1");
        // Prices are per million tokens, input then output: 2000 × 1.0 / 1,000,000 + 500 × 4.0 /
        // 1,000,000 = 0.002 + 0.002 = 0.004. The entry for "other" has no effect.
        EXPECT_DOUBLE_EQ(r->cost_usd, 0.004);
    }
    EXPECT_EQ(fake.requests_for(FakeProviderApi::gemini_path("m-1")).at(0).header("x-goog-api-key"), "key-g");

    auto openai = client().call(request("openai"), "key-o");  // no price for the model
    ASSERT_TRUE(openai);
    EXPECT_EQ(openai->input_tokens, 3u);
    EXPECT_EQ(openai->cost_usd, 0);
    auto const sent = parse_json(fake.requests_for(FakeProviderApi::openai_path()).at(0).body);
    EXPECT_EQ((*sent)["response_format"]["type"], "json_object");

    // A reply without token counts: no tokens, no cost.
    auto anthropic = priced.call(request("anthropic"), "key-a");
    ASSERT_TRUE(anthropic) << anthropic.error().message();
    EXPECT_EQ(anthropic->input_tokens + anthropic->output_tokens, 0u);
    EXPECT_EQ(anthropic->cost_usd, 0);

    // This replaces the earlier answer for the same path. The error must carry the provider, the
    // status with its reason phrase and the body of the reply.
    fake.answer(FakeProviderApi::openai_path(), ravel::test::ScriptedReply{500, "boom"});
    auto failed = client().call(request("openai"), "key-o");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "config error: OpenAI API error 500 Internal Server Error: boom");
}

TEST_F(RecallLlmClientTest, TheTimeLimitEndsASlowCall) {
    ravel::test::ScriptedReply slow = ravel::test::json_reply(ravel::test::gemini_reply("late"));
    // The server holds back even the response head for 3000 ms, while the call may take 300 ms.
    // Returning in under 2500 ms shows that the call was cut off and did not wait for the server.
    slow.delivery = ravel::test::ScriptedReply::Delivery::StallBeforeHead;
    slow.stall = std::chrono::milliseconds(3000);
    fake.answer(FakeProviderApi::gemini_path("m-1"), slow);
    auto const started = std::chrono::steady_clock::now();
    auto r = client().call(request("gemini", std::chrono::milliseconds(300)), "k");
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "config error: llm call timed out after 300ms");
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST(RecallLlmText, DurationsAndKeys) {
    // Whole and fractional seconds are written in seconds, shorter times in milliseconds; the
    // timeout message above uses the same form.
    EXPECT_EQ(duration_text(std::chrono::seconds(30)), "30s");
    EXPECT_EQ(duration_text(std::chrono::milliseconds(1500)), "1.5s");
    EXPECT_EQ(duration_text(std::chrono::milliseconds(200)), "200ms");
    std::map<std::string, std::string> const keys = {{"gemini", "g"}, {"openai", "o"}};
    // A key stored under "gemini" also serves "google", matching the two names that the client
    // accepts for that provider.
    EXPECT_EQ(provider_api_key(keys, "google"), "g");
    EXPECT_EQ(provider_api_key(keys, "openai"), "o");
    EXPECT_EQ(provider_api_key(keys, "anthropic"), "");
}

}  // namespace
}  // namespace ravel::recall
