/*
 * Tests how chat messages are read from JSON and rewritten for the OpenAI, Anthropic and Gemini
 * APIs. One parsed list is passed to each provider's writer, which shows where the forms differ:
 * the place of the system prompt, the role names and the wrapping of attachments. Results are
 * compared as dumped text, so the order of keys is checked as well.
 */
#include "assistant_chat/chat_messages.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace ravel::assistant_chat {
namespace {

// Non-fatal checks are used because ASSERT macros need a function that returns void. A failed read
// gives an empty list, which the caller's size check then catches.
std::vector<ChatMessage> read_messages(std::string const& text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value);
    auto messages = json::read<std::vector<ChatMessage>>(*value);
    EXPECT_TRUE(messages) << messages.error();
    return messages ? *messages : std::vector<ChatMessage>{};
}

TEST(ChatMessages, ReaderMessagesForEachFault) {
    struct Case {
        char const* json;
        char const* message;
    };
    // A message may be an object or an array of exactly two elements, with separate errors for too
    // few and too many. In an empty object the missing role is reported before the content. Faults
    // inside the content lose their detail: "mimeType" for "mime_type", an unknown part type and
    // missing data all end in the same message.
    Case const cases[] = {
        {R"({"role":"user"})", "invalid type: map, expected a sequence"},
        {R"([5])", "invalid type: integer `5`, expected struct ChatMessage"},
        {R"([["user"]])", "invalid length 1, expected struct ChatMessage with 2 elements"},
        {R"([["user","a","b"]])", "invalid length 3, expected fewer elements in array"},
        {R"([{"role":5,"content":"x"}])", "invalid type: integer `5`, expected a string"},
        {R"([{}])", "missing field `role`"},
        {R"([{"role":"user"}])", "missing field `content`"},
        {R"([{"content":null,"role":"user"}])", "data did not match any variant of untagged enum ChatContent"},
        {R"([{"role":"user","content":[{"type":"image","mimeType":"image/png","data":"x"}]}])",
         "data did not match any variant of untagged enum ChatContent"},
        {R"([{"role":"user","content":[{"type":"video","mime_type":"v","data":"x"}]}])",
         "data did not match any variant of untagged enum ChatContent"},
        {R"([{"role":"user","content":[{"type":"document","mime_type":"application/pdf"}]}])",
         "data did not match any variant of untagged enum ChatContent"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto messages = json::read<std::vector<ChatMessage>>(*parse_json(c.json));
        ASSERT_FALSE(messages);
        EXPECT_EQ(messages.error(), c.message);
    }
}

TEST(ChatMessages, EachProviderGetsItsOwnForm) {
    // The input mixes the accepted spellings: an unknown key, a message and a part written as
    // arrays, and a part whose "type" is not its first key. The invalid base64 must pass through
    // untouched, as the data is never decoded.
    auto messages = read_messages(R"([
        {"role":"user","content":"hi","extra":1},
        ["assistant",[{"type":"text","text":"a"},{"data":"QUJD","type":"image","mime_type":"image/png"},["text","b"]]],
        {"role":"Assistant","content":[{"type":"document","mime_type":"application/pdf","data":"not base64!"}]},
        {"role":"user","content":[]}
    ])");
    ASSERT_EQ(messages.size(), 4u);
    // The system prompt becomes the first message even when empty. Images turn into data URLs, and
    // documents into files with the fixed name "document".
    EXPECT_EQ(dump_json(openai_messages("", messages)),
              R"([{"role":"system","content":""},{"role":"user","content":"hi"},)"
              R"({"role":"assistant","content":[{"type":"text","text":"a"},)"
              R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},{"type":"text","text":"b"}]},)"
              R"({"role":"Assistant","content":[{"type":"file","file":{"filename":"document",)"
              R"("file_data":"data:application/pdf;base64,not base64!"}}]},{"role":"user","content":[]}])");
    EXPECT_EQ(dump_json(anthropic_messages(messages)),
              R"([{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"text","text":"a"},)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},)"
              R"({"type":"text","text":"b"}]},{"role":"Assistant","content":[{"type":"document","source":)"
              R"({"type":"base64","media_type":"application/pdf","data":"not base64!"}}]},{"role":"user","content":[]}])");
    // Only the exact role "assistant" becomes "model"; "Assistant" passes unchanged. Plain string
    // content is wrapped in a single text part.
    EXPECT_EQ(dump_json(gemini_contents(messages)),
              R"([{"role":"user","parts":[{"text":"hi"}]},{"role":"model","parts":[{"text":"a"},)"
              R"({"inlineData":{"mimeType":"image/png","data":"QUJD"}},{"text":"b"}]},)"
              R"({"role":"Assistant","parts":[{"inlineData":{"mimeType":"application/pdf","data":"not base64!"}}]},)"
              R"({"role":"user","parts":[]}])");
    EXPECT_EQ(dump_json(gemini_system_instruction("")), R"({"parts":[{"text":""}]})");
    EXPECT_EQ(dump_json(anthropic_messages({})), "[]");
    EXPECT_EQ(dump_json(gemini_contents({})), "[]");
}

TEST(ChatMessages, TheAnthropicBodyMapsTheThinkingLevel) {
    struct Case {
        std::optional<std::string> thinking;
        char const* tail;
    };
    // "off" disables thinking explicitly, while "low" and "xhigh" select adaptive thinking with
    // the level as effort. An absent, empty or unrecognised level adds no keys, and the match is
    // case-sensitive, so "Medium" adds nothing either.
    Case const cases[] = {
        {std::nullopt, ""},
        {"off", R"(,"thinking":{"type":"disabled"})"},
        {"xhigh", R"(,"thinking":{"type":"adaptive"},"output_config":{"effort":"xhigh"})"},
        {"low", R"(,"thinking":{"type":"adaptive"},"output_config":{"effort":"low"})"},
        {"Medium", ""},
        {"minimal", ""},
        {"", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.thinking.value_or("absent"));
        EXPECT_EQ(dump_json(build_anthropic_body("claude-x", 8192, "sys", Json::array(), c.thinking)),
                  std::string(R"({"model":"claude-x","max_tokens":8192,"system":"sys","messages":[],"stream":true)") +
                      c.tail + "}");
    }
}

}  // namespace
}  // namespace ravel::assistant_chat
