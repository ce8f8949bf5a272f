/*
 * Covers the text calls to four AI providers from request body to parsed reply or worded error.
 * The first tests compare built bodies and error texts without any network. The rest send calls
 * through a fake server that logs requests, with every provider pointed at the same base address
 * and told apart by path. The last one passes no client, so the addresses have to come from a
 * settings file found through an environment variable.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "providers/provider_client.h"
#include "support/fake_provider_api.h"
#include "support/temp_dir.h"

namespace ravel::providers {
namespace {

using test::FakeProviderApi;
using test::ScriptedReply;

// Only the addresses are changed; the time limit keeps its default, so a test that waits for a
// timeout has to shorten it.
ProviderClient client_for(FakeProviderApi const& fake) {
    ProviderClient client;
    for (auto const* name : {"anthropic", "openai", "gemini", "openrouter"}) client.endpoints.set(name, fake.base());
    return client;
}

TEST(ProviderBodies, FollowTheThinkingLevelOfEachProvider) {
    // A null body means the row does not check that provider.
    struct Case {
        char const* level;
        char const* anthropic;
        char const* openai;
        char const* gemini;
    };
    // Levels are trimmed and lower-cased first, so " High " behaves as "high". A higher level also
    // raises the output limit for OpenAI and Gemini: at "high" Gemini gets 24576 tokens with a
    // thinking budget of 16384, which leaves 8192 for the answer. Anthropic keeps 4096 and changes
    // only its thinking members.
    Case const cases[] = {
        {"off",
         R"({"model":"m","max_tokens":4096,"system":"S","messages":[{"role":"user","content":"P"}],"thinking":{"type":"disabled"}})",
         R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"P"}],"max_completion_tokens":4096,"reasoning_effort":"minimal","response_format":{"type":"json_object"}})",
         R"({"system_instruction":{"parts":[{"text":"S"}]},"contents":[{"parts":[{"text":"P"}]}],"generationConfig":{"temperature":0.3,"maxOutputTokens":4096,"thinkingConfig":{"thinkingBudget":0},"responseMimeType":"application/json"}})"},
        {" High ",
         R"({"model":"m","max_tokens":4096,"system":"S","messages":[{"role":"user","content":"P"}],"thinking":{"type":"adaptive"},"output_config":{"effort":"high"}})",
         R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"P"}],"max_completion_tokens":16384,"reasoning_effort":"high","response_format":{"type":"json_object"}})",
         R"({"system_instruction":{"parts":[{"text":"S"}]},"contents":[{"parts":[{"text":"P"}]}],"generationConfig":{"temperature":0.3,"maxOutputTokens":24576,"thinkingConfig":{"thinkingBudget":16384},"responseMimeType":"application/json"}})"},
        {"MEDIUM", nullptr,
         R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"P"}],"max_completion_tokens":8192,"reasoning_effort":"medium","response_format":{"type":"json_object"}})",
         R"({"system_instruction":{"parts":[{"text":"S"}]},"contents":[{"parts":[{"text":"P"}]}],"generationConfig":{"temperature":0.3,"maxOutputTokens":12288,"thinkingConfig":{"thinkingBudget":8192},"responseMimeType":"application/json"}})"},
        {"none", nullptr,
         R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"P"}],"max_completion_tokens":4096,"reasoning_effort":"minimal","response_format":{"type":"json_object"}})",
         nullptr},
    };
    // The bodies are compared as text, so the order of members matters as much as their values.
    for (auto const& c : cases) {
        if (c.anthropic) {
            EXPECT_EQ(dump_json(build_anthropic_body("m", "S", "P", c.level)), c.anthropic) << c.level;
        }
        if (c.openai) {
            EXPECT_EQ(dump_json(build_openai_body("m", "S", "P", c.level, true)), c.openai) << c.level;
        }
        if (c.gemini) {
            EXPECT_EQ(dump_json(build_gemini_body("m", "S", "P", c.level, true)), c.gemini) << c.level;
        }
    }
    // The last argument asks for JSON output; with false the response_format member is absent, not
    // null. "low" keeps the 4096 limit that "off" has, but sends its own effort.
    EXPECT_EQ(dump_json(build_openai_body("m", "S", "P", "low", false)),
              R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"P"}],"max_completion_tokens":4096,"reasoning_effort":"low"})");
    EXPECT_EQ(dump_json(build_openrouter_body("m", "S", "P")),
              R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"P"}],"max_completion_tokens":4096})");
    // "minimal" and an empty level both mean that thinking is off.
    EXPECT_EQ(normalize_thinking("minimal"), "off");
    EXPECT_EQ(normalize_thinking(""), "off");
}

TEST(ExtractApiError, WordsJsonHtmlAndPlainBodies) {
    struct Case {
        char const* name;
        long status;
        std::string body;
        std::string expected;
    };
    // Both fillers are longer than the cuts they test, 300 bytes for a JSON message and 500 for
    // plain text.
    std::string const long_message(1000, 'm');
    std::string const long_plain(2000, 'p');
    // A positive integer code in the body replaces the HTTP status, so 400 with code 402 is worded
    // as 402; a string or negative code leaves the status in place. A reason phrase appears only
    // when no JSON message was found. In the split-character row "é" takes two bytes, 500 and 501,
    // so a cut at 500 would halve it and the text ends at 499 instead.
    Case const cases[] = {
        {"JSON with integer code", 400, R"({"error":{"message":"no credits","code":402}})",
         "OpenRouter API error 402: no credits"},
        {"JSON with string code", 401, R"({"error":{"message":"bad key","code":"invalid"}})",
         "OpenRouter API error 401: bad key"},
        {"JSON with negative code", 401, R"({"error":{"message":"bad key","code":-3}})",
         "OpenRouter API error 401: bad key"},
        {"message cut to 300 bytes", 400, R"({"error":{"message":")" + long_message + R"("}})",
         "OpenRouter API error 400: " + long_message.substr(0, 300)},
        {"error as a plain string", 400, R"({"error":"nope"})", R"(OpenRouter API error 400 Bad Request: {"error":"nope"})"},
        {"HTML page with a padded title", 502, "<!DOCTYPE html><html><head><TITLE>  Bad gateway  </title></head></html>",
         "OpenRouter API error 502 Bad Gateway: Provider returned error page (Bad gateway)"},
        {"HTML page without a title", 503, "<html><body>down</body></html>",
         "OpenRouter API error 503 Service Unavailable: Provider returned HTML error page"},
        {"page after a blank line is plain text", 502, "\n<html>x</html>", "OpenRouter API error 502 Bad Gateway: \n<html>x</html>"},
        {"plain text cut to 500 bytes", 500, long_plain, "OpenRouter API error 500 Internal Server Error: " + long_plain.substr(0, 500)},
        {"cut never splits a character", 500, std::string(499, 'a') + "é",
         "OpenRouter API error 500 Internal Server Error: " + std::string(499, 'a')},
        {"status without a reason phrase", 599, "x", "OpenRouter API error 599 <unknown status code>: x"},
    };
    for (auto const& c : cases) EXPECT_EQ(extract_api_error("OpenRouter", c.status, c.body), c.expected) << c.name;
}

TEST(ProviderCalls, ReadTextAndCountsAndSendTheProvidersHeaders) {
    FakeProviderApi fake;
    // Each reply has its own text and its own pair of counts, so a call that read another
    // provider's reply, or swapped input and output, would show.
    fake.answer(FakeProviderApi::anthropic_path(), test::json_reply(test::anthropic_reply("from claude", 3, 4)));
    fake.answer(FakeProviderApi::openai_path(), test::json_reply(test::chat_completion_reply("from gpt", 5, 6)));
    fake.answer(FakeProviderApi::gemini_path("gemini-2.5-flash"), test::json_reply(test::gemini_reply("from gemini", 7, 8)));
    fake.answer(FakeProviderApi::openrouter_path(), test::json_reply(test::chat_completion_reply("from router", 9, 10)));
    auto const client = client_for(fake);

    struct Case {
        char const* provider;
        char const* model;
        // Used to pick this provider's requests out of the log that all four share.
        std::string path;
        char const* text;
        std::uint32_t in, out;
        char const* key_header;
        char const* key_value;
    };
    Case const cases[] = {
        {"anthropic", "claude-sonnet-4-6", FakeProviderApi::anthropic_path(), "from claude", 3, 4, "x-api-key", "k1"},
        {"openai", "gpt-5.4", FakeProviderApi::openai_path(), "from gpt", 5, 6, "authorization", "Bearer k1"},
        {"gemini", "gemini-2.5-flash", FakeProviderApi::gemini_path("gemini-2.5-flash"), "from gemini", 7, 8,
         "x-goog-api-key", "k1"},
        {"openrouter", "any/model", FakeProviderApi::openrouter_path(), "from router", 9, 10, "authorization",
         "Bearer k1"},
    };
    for (auto const& c : cases) {
        // The same key and level go to each provider; what differs is the path, the key header and
        // how the reply is read.
        auto reply = call_provider(client, c.provider, "k1", c.model, "sys", "prompt", "high");
        ASSERT_TRUE(reply) << c.provider << ": " << reply.error();
        EXPECT_EQ(reply->text, c.text);
        EXPECT_EQ(reply->input_tokens, c.in);
        EXPECT_EQ(reply->output_tokens, c.out);
        auto sent = fake.requests_for(c.path);
        // Guards the index below as well as the count: without a request there would be no
        // sent[0].
        ASSERT_EQ(sent.size(), 1u) << c.provider;
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_EQ(sent[0].header(c.key_header), c.key_value) << c.provider;
        EXPECT_EQ(sent[0].header("user-agent"), "Ravelthorn/1.35.0");
        EXPECT_EQ(sent[0].header("content-type"), "application/json");
    }
    auto openrouter = fake.requests_for(FakeProviderApi::openrouter_path())[0];
    EXPECT_EQ(openrouter.header("x-title"), "Ravelthorn");
    EXPECT_TRUE(openrouter.header("http-referer").starts_with("https://"));
    // OpenRouter never carries a thinking or format member, whatever the level.
    auto body = parse_json(openrouter.body);
    ASSERT_TRUE(body);
    EXPECT_FALSE(body->contains("reasoning_effort"));
    EXPECT_FALSE(body->contains("response_format"));
    EXPECT_EQ(fake.requests_for(FakeProviderApi::anthropic_path())[0].header("anthropic-version"), "2023-06-01");
}

TEST(ProviderCalls, FailuresAreWordedPerProvider) {
    FakeProviderApi fake;
    auto client = client_for(fake);
    // Applies to every row below, but only the stalled reply, at 5 s, is meant to reach it.
    client.time_limit = std::chrono::milliseconds(400);
    ScriptedReply stall;
    stall.delivery = ScriptedReply::Delivery::StallBeforeHead;
    stall.stall = std::chrono::seconds(5);
    ScriptedReply not_json;
    not_json.body = "certainly! here it is";
    ScriptedReply unauthorized;
    unauthorized.status = 401;
    ScriptedReply html;
    html.status = 502;
    html.content_type = "text/html";
    html.body = "<html><head><title>Gateway</title></head></html>";

    struct Case {
        char const* name;
        char const* provider;
        std::string path;
        ScriptedReply reply;
        std::string expected;  ///< the whole text, or its start when it ends in "…"
    };
    // The same HTML reply goes to OpenAI and OpenRouter to show the difference: OpenAI errors
    // quote the body whole, OpenRouter errors reduce the page to its title. In the quota row the
    // status is a success, so the error object in the body is not worded; the call reports the
    // missing text instead.
    Case const cases[] = {
        {"thinking block before the text", "anthropic", FakeProviderApi::anthropic_path(),
         test::json_reply(test::anthropic_thinking_reply("the answer")), ""},
        {"401 with an empty body", "anthropic", FakeProviderApi::anthropic_path(), unauthorized,
         "Anthropic API error 401 Unauthorized: "},
        {"error bodies of OpenAI stay whole", "openai", FakeProviderApi::openai_path(), html,
         "OpenAI API error 502 Bad Gateway: <html><head><title>Gateway</title></head></html>"},
        {"error pages of OpenRouter are worded", "openrouter", FakeProviderApi::openrouter_path(), html,
         "OpenRouter API error 502 Bad Gateway: Provider returned error page (Gateway)"},
        {"success body that is not JSON", "gemini", FakeProviderApi::gemini_path("g"), not_json,
         "Gemini response parse failed: error decoding response body"},
        {"no text at the text path", "openai", FakeProviderApi::openai_path(),
         test::json_reply(Json::parse(R"({"error":{"message":"quota"}})")), "No content in OpenAI response"},
        {"Anthropic without any text block", "anthropic", FakeProviderApi::anthropic_path(),
         test::json_reply(Json::parse(R"({"content":[{"type":"thinking","thinking":"hm"}]})")),
         "No text in Anthropic response"},
        {"a provider that never answers", "openrouter", FakeProviderApi::openrouter_path(), stall,
         "OpenRouter request failed: error sending request for url (…"},
    };
    for (auto const& c : cases) {
        // Several rows share a path, so each reply is queued just before the call that takes it.
        fake.queue(c.path, c.reply);
        // The model is "g" because the Gemini path contains the model name and that row scripts
        // the path for "g".
        auto reply = call_provider(client, c.provider, "k", "g", "s", "p", "low");
        // An empty expectation marks the one row that succeeds: the thinking block is skipped and
        // the text after it is returned.
        if (c.expected.empty()) {
            ASSERT_TRUE(reply) << c.name << ": " << reply.error();
            EXPECT_EQ(reply->text, "the answer") << c.name;
        } else if (c.expected.ends_with("…")) {
            ASSERT_FALSE(reply) << c.name;
            // The ellipsis takes three bytes in UTF-8, so dropping three leaves the fixed start.
            // The rest of the message names the address, which depends on the fake.
            EXPECT_TRUE(reply.error().starts_with(c.expected.substr(0, c.expected.size() - 3))) << reply.error();
        } else {
            ASSERT_FALSE(reply) << c.name;
            EXPECT_EQ(reply.error(), c.expected) << c.name;
        }
    }
}

TEST(ProviderCalls, RefuseUnknownNamesAndUnsafeKeyDestinationsWithoutSending) {
    FakeProviderApi fake;
    auto client = client_for(fake);
    // Provider names have to match exactly, with no trimming or change of case, unlike thinking
    // levels. The refused name is repeated in the error as it was given.
    for (auto const* name : {"Anthropic", " openai", "OpenAI", ""}) {
        auto reply = call_provider(client, name, "k", "m", "s", "p", "off");
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), std::string("Unknown provider: ") + name);
    }
    // Checked before the address is changed below, so it speaks for the unknown names alone: they
    // are refused before anything is sent.
    EXPECT_TRUE(fake.requests().empty());

    // A plain http address on a named host, where the key would travel unencrypted. The call has
    // to end as a request failure; the wording after the prefix is left open.
    client.endpoints.set("openai", "http://provider.example");
    auto reply = call_provider(client, "openai", "k", "m", "s", "p", "off");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("OpenAI request failed: ")) << reply.error();
}

TEST(ProviderCalls, MissingUsageCountsAsZero) {
    FakeProviderApi fake;
    // One count is negative and the other is missing, and both must read as 0. The counts are
    // unsigned 32-bit numbers, so a bare conversion would turn -4 into 4294967292.
    fake.answer(FakeProviderApi::openai_path(),
                test::json_reply(Json::parse(R"({"choices":[{"message":{"content":"t"}}],"usage":{"prompt_tokens":-4}})")));
    auto reply = call_openai_text(client_for(fake), "k", "m", "s", "p", "off");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->input_tokens, 0u);
    EXPECT_EQ(reply->output_tokens, 0u);
    EXPECT_EQ(ProviderClient{}.time_limit, std::chrono::seconds(120));
}

TEST(ProviderCalls, WithoutAClientTheSettingsNameTheProviderAddresses) {
    test::TempDir dir;
    FakeProviderApi fake;
    fake.answer(FakeProviderApi::openrouter_path(), test::json_reply(test::chat_completion_reply("routed")));
    // Gives the fake's addresses as endpoint overrides in a settings file, the only link between
    // the call below and the fake.
    test::write_text(dir / "settings.json", dump_json(Json{{"providerEndpoints", fake.endpoint_overrides()}}));
    char const* previous = std::getenv("RAVELTHORN_APP_DATA_DIR");
    // Copied before the variable is changed, because the pointer from getenv may no longer be
    // valid after setenv.
    std::string const saved = previous ? previous : "";
    ::setenv("RAVELTHORN_APP_DATA_DIR", dir.path().c_str(), 1);
    // This overload takes no client; it finds the settings through the variable set above, so the
    // call has to happen before the variable is put back.
    auto reply = call_provider("openrouter", "k", "m", "s", "p", "off");
    // The pointer is only tested for null here, not read. It tells a variable that was unset from
    // one that was empty, which the saved string alone cannot do.
    if (previous)
        ::setenv("RAVELTHORN_APP_DATA_DIR", saved.c_str(), 1);
    else
        ::unsetenv("RAVELTHORN_APP_DATA_DIR");
    // Checked only after the environment is restored: a failed ASSERT returns from the test at
    // once and would leave later tests with a directory that is gone.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "routed");
}

}  // namespace
}  // namespace ravel::providers
