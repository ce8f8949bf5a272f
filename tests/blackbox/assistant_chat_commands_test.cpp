// The direct provider chat, the OpenRouter commands and dictation through the
// headless application: every provider address comes from the settings
// file's "providerEndpoints", pointed at a loopback stand-in.
#include <gtest/gtest.h>

#include "settings/base64.h"
#include "support/fake_stream_service.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// Distinct enough to search for: the tests look for it in the API log and in the application's
// error output, where it must not appear.
constexpr char const* kKey = "sk-blackbox-secret";

struct AssistantChatBlackBox : ::testing::Test {
    TempDir dir;
    FakeStreamService fake;

    Harness::Options options() {
        std::filesystem::create_directories(dir / "data");
        write_text(dir / "data/settings.json",
                   dump_json(Json{{"modelPricing", {{"gpt-5-mini", {{"input", 3.0}, {"output", 15.0}}}}},
                                  {"providerEndpoints", {{"openai", fake.base()}, {"openrouter", fake.base()}}}}));
        return {.data_dir = dir / "data", .home = dir / "home"};
    }

    // The id also names the event stream, `assistant-stream-` followed by the id. Being static, it
    // can be called from a lambda that captures nothing.
    static Json chat(std::string const& id, std::string const& provider) {
        return Json{{"assistantId", id},
                    {"provider", provider},
                    {"apiKey", kKey},
                    {"model", "gpt-5-mini"},
                    {"systemPrompt", "Be brief."},
                    {"messages", Json::array({{{"role", "user"}, {"content", "Hi"}}})}};
    }
};

TEST_F(AssistantChatBlackBox, ChatStreamsCancelsAndIsLogged) {
    // The answer is cut in the middle of a word, so "Hello" in the final event proves that the
    // pieces were joined. The token counts come with the second piece.
    fake.stream("/v1/chat/completions",
                {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n",
                 "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}],\"usage\":{\"prompt_tokens\":1000,"
                 "\"completion_tokens\":500}}\n",
                 "data: [DONE]\n"});
    Harness h(options());
    auto done = h.call("send_assistant_chat", chat("api-asst-1", "openai"));
    ASSERT_TRUE(done.contains("ok")) << dump_json(done);
    // The call itself returns null; the text reaches the client only through the events.
    EXPECT_TRUE(done["ok"].is_null());
    auto events = h.events("assistant-stream-api-asst-1");
    // One event for each of the two pieces, then the closing one.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(dump_json(events[2]["payload"]),
              R"({"type":"done","content":"Hello","inputTokens":1000,"outputTokens":500})");

    // Only `messages` differs from a valid call, so the error can come from nothing else. It names
    // both the argument and the missing field.
    auto bad = h.call("send_assistant_chat", [] {
        Json args = chat("api-asst-1", "openai");
        args["messages"] = Json::array({{{"content", "no role"}}});
        return args;
    }());
    EXPECT_EQ(bad["err"], "invalid args `messages` for command `send_assistant_chat`: missing field `role`");

    // A stalled answer ended by the cancel command.
    fake.stream("/api/v1/chat/completions", {"data: {\"choices\":[{\"delta\":{\"content\":\"part\"}}]}\n"}, true);
    // Sent without waiting, because the stalled answer would keep a normal call from returning.
    // The id 900 finds its reply later.
    h.send_line(dump_json(Json{{"id", 900}, {"cmd", "send_assistant_chat"}, {"args", chat("api-asst-2", "openrouter")}}));
    // The first event proves that the chat is running, so the cancel below meets an active stream
    // and not one that has yet to start.
    ASSERT_TRUE(h.wait_for([](Json const& j) { return j.value("event", "") == "assistant-stream-api-asst-2"; }));
    EXPECT_TRUE(h.call("cancel_assistant_chat", Json{{"assistantId", "api-asst-2"}})["ok"].is_null());
    auto cancelled = h.wait_for([](Json const& j) { return j.contains("id") && j["id"] == 900; });
    ASSERT_TRUE(cancelled);
    // A cancelled chat answers just like a finished one; only its last event, of type "cancelled",
    // tells them apart.
    EXPECT_TRUE((*cancelled)["ok"].is_null()) << dump_json(*cancelled);
    EXPECT_EQ(h.events("assistant-stream-api-asst-2").back()["payload"]["type"], "cancelled");
    // Cancelling an id without a running chat is no error, so a cancel that comes too late does no
    // harm.
    EXPECT_TRUE(h.call("cancel_assistant_chat", Json{{"assistantId", "nobody"}})["ok"].is_null());

    auto unknown = h.call("send_assistant_chat", chat("api-asst-3", "claude"));
    EXPECT_EQ(unknown["err"], "Unknown provider: claude");

    auto logs = h.call("get_api_logs", Json{{"limit", 10}});
    ASSERT_TRUE(logs.contains("ok")) << dump_json(logs);
    std::string const dumped = dump_json(logs["ok"]);
    EXPECT_NE(dumped.find("\"provider\":\"openai\""), std::string::npos) << dumped;
    // 1000 input tokens at 3.0 per million make 0.003 and 500 output tokens at 15.0 make 0.0075,
    // together 0.0105. The entry is the last one although that chat ran first, so the log lists
    // the newest first.
    EXPECT_NEAR(logs["ok"].back()["costUsd"].get<double>(), 0.0105, 1e-9) << dumped;
    EXPECT_NE(dumped.find("Unknown provider: claude"), std::string::npos) << dumped;
    EXPECT_EQ(dumped.find(kKey), std::string::npos);
    // The key did travel to the provider, so its absence from the log is not due to it never
    // having been used.
    EXPECT_EQ(fake.requests()[0].header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(h.close_and_wait(), 0);
    // Read after the application has ended, so that its whole error output is covered.
    EXPECT_EQ(h.stderr_text().find(kKey), std::string::npos);
}

TEST_F(AssistantChatBlackBox, OpenRouterModelsKeyTestAndDictation) {
    // The first model has no pricing and counts as free. The second costs 0.000002 per output
    // token, which is reported as 2.0 per million.
    fake.answer("/api/v1/models", 200, R"({"data":[{"id":"m:free","name":"Free"},{"id":"p","name":"Paid","pricing":{"prompt":"0.000001","completion":"0.000002"}}]})");
    fake.answer("/api/v1/key", 401, R"({"error":{"message":"No auth credentials found","code":401}})");
    // The transcript comes wrapped in spaces and note signs, and only the words between them are
    // expected back.
    fake.answer("/v1/audio/transcriptions", 200, R"({"text":" ♪ Add a login page ♪ "})");
    fake.answer("/v1/chat/completions", 200, R"({"choices":[{"message":{"content":"# Add a login page\n"}}]})");
    Harness h(options());

    auto models = h.call("fetch_openrouter_models", Json{{"apiKey", kKey}});
    ASSERT_TRUE(models.contains("ok")) << dump_json(models);
    ASSERT_EQ(models["ok"].size(), 2u);
    EXPECT_EQ(models["ok"][0]["isFree"], true);
    EXPECT_EQ(models["ok"][1]["pricingOutput"], 2.0);
    // A different key gets the same list, and the count at the end shows a single request: the
    // models are cached, and not separately for each key.
    auto again = h.call("fetch_openrouter_models", Json{{"apiKey", "other"}});
    EXPECT_EQ(again["ok"], models["ok"]);

    auto key = h.call("test_openrouter_key", Json{{"apiKey", kKey}});
    ASSERT_TRUE(key.contains("ok")) << dump_json(key);
    // A key that the provider turns down is a successful test with a negative result, so the inner
    // `ok` is false while the command itself does not fail.
    EXPECT_EQ(dump_json(key["ok"]), R"({"ok":false,"detail":"openrouter API error 401: No auth credentials found"})");

    // The length is given because the text contains null bytes; without it the string would end
    // after "RIFF".
    std::string const audio = base64_encode(std::string("RIFF\0\0\0\0WAVE", 12));
    auto text = h.call("transcribe_audio_chunk",
                       Json{{"apiKey", kKey}, {"audioBase64", audio}, {"mimeType", "audio/wav"}, {"language", "en"}});
    EXPECT_EQ(text["ok"], "Add a login page") << dump_json(text);
    auto draft = h.call("structure_transcript",
                        Json{{"apiKey", kKey}, {"newTranscript", "Add a login page"}, {"isFinal", true}});
    // The model's answer ends in a newline, which is trimmed from the draft.
    EXPECT_EQ(draft["ok"], "# Add a login page") << dump_json(draft);
    // The single space shows that blank audio data is treated as empty, with its own error
    // message.
    auto empty = h.call("transcribe_audio_chunk", Json{{"apiKey", kKey}, {"audioBase64", " "}, {"mimeType", ""}});
    EXPECT_EQ(empty["err"], "Audio chunk is empty");
    std::size_t model_fetches = 0;
    // The comparison yields 0 or 1, so the sum is the number of requests for the model list.
    for (auto const& r : fake.requests()) model_fetches += r.target == "/api/v1/models";
    EXPECT_EQ(model_fetches, 1u);
    EXPECT_EQ(h.close_and_wait(), 0);
    EXPECT_EQ(h.stderr_text().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace ravel::test
