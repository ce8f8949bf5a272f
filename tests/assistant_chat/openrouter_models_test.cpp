/*
 * Parses the OpenRouter model catalogue from literal JSON, then fetches it over HTTP from a local
 * fake server. The parsing test needs no server: it feeds one model at a time through
 * parse_models_response and parse_model and compares the JSON written back. The fetch tests share
 * one state, endpoint table and clock through a fixture, so the order of fetches and clock steps
 * inside a test decides whether a request is sent. The request count kept by the fake server shows
 * whether a list was reused.
 */
#include "assistant_chat/openrouter_models.h"

#include <gtest/gtest.h>

#include "app_state/app_state.h"
#include "json/json.h"
#include "support/fake_stream_service.h"

namespace ravel::assistant_chat {
namespace {

using namespace std::chrono_literals;

OpenRouterModelResult model_of(std::string const& json) {
    auto models = parse_models_response(R"({"data":[)" + json + "]}");
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(models) << models.error();
    // A failed or empty parse gives a default result, so the caller's comparison fails instead of
    // reading a missing element.
    return models && !models->empty() ? parse_model(models->front()) : OpenRouterModelResult{};
}

TEST(OpenRouterModels, EachModelIsReducedToWhatThePanelShows) {
    struct Case {
        char const* json;
        char const* want;
    };
    // Prices arrive as strings and are scaled by a million: "0.000003" becomes 3.0 and "1.5e-5"
    // becomes 15.0. Negative, unreadable or missing prices become 0, and a model counts as free
    // when both end at 0, whatever its id says. An absent modality list defaults to text while an
    // empty one stays empty, and an absent or null context length becomes 4096.
    Case const cases[] = {
        {R"({"id":"a","name":"A","pricing":{"prompt":"0","completion":"0"}})",
         R"({"id":"a","name":"A","isFree":true,"inputModalities":["text"],"outputModalities":["text"],"contextLength":4096,"pricingInput":0.0,"pricingOutput":0.0})"},
        {R"({"id":"b:free","name":"B","pricing":{"prompt":"0.000003","completion":"1.5e-5"},"context_length":null,"extra":1})",
         R"({"id":"b:free","name":"B","isFree":false,"inputModalities":["text"],"outputModalities":["text"],"contextLength":4096,"pricingInput":3.0,"pricingOutput":15.0})"},
        {R"({"id":"c","name":"C","pricing":{"prompt":"-1","completion":"abc"},"architecture":{"input_modalities":[],"output_modalities":["text","image"]},"context_length":200000})",
         R"({"id":"c","name":"C","isFree":true,"inputModalities":[],"outputModalities":["text","image"],"contextLength":200000,"pricingInput":0.0,"pricingOutput":0.0})"},
        {R"({"id":"d","name":"D","pricing":{"prompt":"0.000001"},"architecture":{}})",
         R"({"id":"d","name":"D","isFree":false,"inputModalities":["text"],"outputModalities":["text"],"contextLength":4096,"pricingInput":1.0,"pricingOutput":0.0})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto model = model_of(c.json);
        Json written = json::write(model);
        // Prices are compared within floating-point precision.
        Json want = *parse_json(c.want);
        EXPECT_NEAR(written["pricingInput"].get<double>(), want["pricingInput"].get<double>(), 1e-9);
        EXPECT_NEAR(written["pricingOutput"].get<double>(), want["pricingOutput"].get<double>(), 1e-9);
        // With the prices gone the rest must match exactly, so an input key such as "extra"
        // leaking into the output would fail here.
        written.erase("pricingInput");
        written.erase("pricingOutput");
        want.erase("pricingInput");
        want.erase("pricingOutput");
        EXPECT_EQ(written, want);
    }
    // A fault in the structure, unlike an odd price string, rejects the whole response.
    EXPECT_EQ(parse_models_response(R"({"models":[]})").error(), "missing field `data`");
    EXPECT_EQ(parse_models_response(R"({"data":[{"id":"a","name":"A","pricing":{"prompt":0.5}}]})").error(),
              "invalid type: floating point `0.5`, expected a string");
}

// The catalogue fetched from a loopback stand-in, on a clock the test moves.
struct FetchTest : ::testing::Test {
    test::FakeStreamService service;
    AppState state{nullptr};
    // This initializer calls service.base(), so service has to stay declared above it.
    providers::ServiceEndpoints endpoints = [this] {
        providers::ServiceEndpoints e;
        e.set(providers::endpoint::kOpenRouter, service.base());
        return e;
    }();
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};

    std::expected<std::vector<OpenRouterModelResult>, std::string> fetch(std::string const& key) {
        // The lambda reads the member on each call, so a change to clock between two fetches takes
        // effect at once.
        return fetch_openrouter_models(state, key, endpoints, [this] { return clock; });
    }
};

TEST_F(FetchTest, TheListIsReusedForFifteenMinutesWhateverTheKey) {
    service.answer("/api/v1/models", 200, R"({"data":[{"id":"a","name":"A"},{"id":"b","name":"B","pricing":{"prompt":"1"}}]})");
    auto first = fetch("");
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 2u);
    // One second short of fifteen minutes. The different key below still sends nothing, so the
    // list is not kept per key.
    clock += 899s;
    auto cached = fetch("another key");
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, *first);
    ASSERT_EQ(service.requests().size(), 1u);
    // An empty key does not drop the header; it arrives as the bare scheme word.
    EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer");
    EXPECT_EQ(service.requests()[0].header("X-Title"), "Ravelthorn");

    // This makes exactly 900 seconds, which already counts as expired, so the next fetch reaches
    // the server and meets the 401.
    clock += 1s;
    service.answer("/api/v1/models", 401, R"({"error":"nope"})");
    auto failed = fetch("k");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), R"(OpenRouter API error 401 Unauthorized: {"error":"nope"})");
    service.answer("/api/v1/models", 200, R"({"data":[]})");
    // The clock has not moved since the failure, yet a third request goes out: the error was not
    // cached either.
    auto again = fetch("k");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty()) << "a failed fetch leaves the stale list unused";
    EXPECT_EQ(service.requests().size(), 3u);
}

TEST_F(FetchTest, UnreadableAnswersAndDeadEndpoints) {
    service.answer("/api/v1/models", 200, R"({"data":[{"id":"a"}]})");
    auto unreadable = fetch("k");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Failed to parse OpenRouter models: missing field `name`");
    // Port 1 on loopback normally has no listener, so the connection fails quickly. The rest of
    // the message comes from lower layers, hence only the prefix is compared.
    endpoints.set(providers::endpoint::kOpenRouter, "http://127.0.0.1:1");
    auto dead = fetch("k");
    ASSERT_FALSE(dead);
    EXPECT_TRUE(dead.error().starts_with("Failed to fetch OpenRouter models: ")) << dead.error();
}

}  // namespace
}  // namespace ravel::assistant_chat
