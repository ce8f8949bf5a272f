/*
 * Checks the functions that read single values out of agent messages: tool names, result text,
 * shortened input, models, token usage, costs and quota errors. Most tests run a table of cases
 * through one function, with an empty optional where the input yields nothing. Odd shapes, such as
 * a list where an object belongs, are part of the tables and must give that empty value instead of
 * an exception. No mapper or session takes part, so a case can be added at any place in its table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agents/acp/tool_rules.h"
#include "json/json.h"

namespace ravel::agents::acp {
namespace {

// A known kind decides the name and the title is ignored, so "edit" with title "x" gives "Edit".
// Otherwise the title is the name, and "Tool" stands in when that is empty. Kinds are matched by
// exact case, which is why "Read" falls through to its title "open file".
TEST(AcpToolRules, ToolKindsMapOntoTheCommonNames) {
    struct Case {
        char const* kind;
        char const* title;
        char const* name;
    };
    Case const cases[] = {
        {"read", "src/a.txt", "Read"},  {"edit", "x", "Edit"},          {"delete", "rm", "Bash"},
        {"move", "", "Bash"},           {"execute", "ls -la", "Bash"},  {"search", "", "Grep"},
        {"fetch", "https://e", "WebFetch"}, {"Read", "open file", "open file"}, {"think", "ponder", "ponder"},
        {"other", "", "Tool"},          {"", "", "Tool"},
    };
    for (auto const& c : cases) EXPECT_EQ(map_tool_kind(c.kind, c.title), c.name) << c.kind << "/" << c.title;
}

// Usable blocks are joined by line breaks in their order. The raw output counts only when no block
// gives any text, and then only if its "output" is a string.
TEST(AcpToolRules, ToolContentJoinsDiffsAndTextsElseRawOutput) {
    struct Case {
        char const* name;
        Json update;
        std::optional<std::string> text;
    };
    // A diff without old text keeps the old_string key with null, so a new file can be told from
    // an edit of an empty text. In the unusable case, the terminal, the image and the block
    // without a type each give nothing, so "fallback" is used.
    Case const cases[] = {
        {"diff then content",
         {{"content", Json::array({{{"type", "diff"}, {"path", "a.txt"}, {"oldText", "x"}, {"newText", "y"}},
                                   {{"type", "content"}, {"content", {{"type", "text"}, {"text", "done"}}}}})}},
         R"({"file_path":"a.txt","old_string":"x","new_string":"y"})"
         "\ndone"},
        {"diff without old text",
         {{"content", Json::array({{{"type", "diff"}, {"path", "n.txt"}, {"newText", "z"}}})}},
         R"({"file_path":"n.txt","old_string":null,"new_string":"z"})"},
        {"empty content falls back to raw output",
         {{"content", Json::array()}, {"rawOutput", {{"output", "ok"}}}},
         "ok"},
        {"only unusable blocks fall back to raw output",
         {{"content", Json::array({{{"type", "terminal"}, {"terminalId", "t"}},
                                   {{"type", "content"}, {"content", {{"type", "image"}}}},
                                   {{"text", "no type"}}})},
          {"rawOutput", {{"output", "fallback"}}}},
         "fallback"},
        {"raw output without a string output", {{"rawOutput", {{"output", 3}}}}, std::nullopt},
        {"nothing usable", {{"content", "not an array"}}, std::nullopt},
        {"not an object", Json::array({1, 2}), std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(serialize_tool_content(c.update), c.text) << c.name;
}

TEST(AcpToolRules, TruncateCutsAtACharacterBoundary) {
    // A JSON string's text is its contents plus two quotes.
    auto string_of_length = [](std::size_t bytes) { return Json(std::string(bytes - 2, 'a')); };
    // 300 bytes is the longest text that is kept whole.
    EXPECT_EQ(truncate(string_of_length(300)).size(), 300u);
    std::string cut = truncate(string_of_length(301));
    // The first 300 bytes stay, the opening quote and 299 letters. The closing quote is lost and
    // the ellipsis comes on top of the limit, so a shortened text is no longer valid JSON.
    EXPECT_EQ(cut, "\"" + std::string(299, 'a') + "\u2026");

    // "é" is two bytes; in the text below it takes bytes 299 and 300, so the
    // cut moves back to byte 299.
    Json accented = std::string(298, 'a') + "\u00e9bb";
    std::string text = accented.dump();
    // One quote, 298 letters, two bytes for the accented letter, two for "bb" and one quote make
    // 304. This also confirms that dump() writes the letter as UTF-8 and not as an escape, which
    // the byte positions depend on.
    ASSERT_EQ(text.size(), 304u);
    EXPECT_EQ(truncate(accented), text.substr(0, 299) + "\u2026");
    EXPECT_EQ(truncate(Json{{"a", 1}}), R"({"a":1})");
}

// An object needs a model id, while the provider is optional: "P" and "M" give "P/M", an empty or
// missing provider gives "M" without a slash, and an empty model id gives nothing. A plain string
// is taken as it is unless it is empty.
TEST(AcpToolRules, OpenCodeTaskModelReadsStringOrProviderAndModel) {
    struct Case {
        char const* name;
        Json model;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        {"provider and model", {{"providerID", "P"}, {"modelID", "M"}}, "P/M"},
        {"empty provider", {{"providerID", ""}, {"modelID", "M"}}, "M"},
        {"no provider", {{"modelID", "M"}}, "M"},
        {"empty model id", {{"providerID", "P"}, {"modelID", ""}}, std::nullopt},
        {"string", "anthropic/sonnet", "anthropic/sonnet"},
        {"empty string", "", std::nullopt},
        {"number", 4, std::nullopt},
    };
    for (auto const& c : cases) {
        Json update = {{"rawOutput", {{"metadata", {{"model", c.model}}}}}};
        EXPECT_EQ(opencode_task_model(update), c.expected) << c.name;
    }
    // Metadata that is a string and an update that is no object must be read as "no model", not
    // fail on the way down to the field.
    EXPECT_EQ(opencode_task_model(Json{{"rawOutput", {{"metadata", "flat"}}}}), std::nullopt);
    EXPECT_EQ(opencode_task_model(Json("not an object")), std::nullopt);
}

// Each count is judged by itself: 2.5, -1 and the text "3" are dropped while their neighbours are
// kept. The context window does not come from the JSON but from the second argument.
TEST(AcpToolRules, PromptUsageTakesNonNegativeIntegersOnly) {
    UsageInfo info = prompt_usage_to_info(
        Json{{"inputTokens", 10}, {"outputTokens", 2.5}, {"thoughtTokens", -1}, {"reasoningTokens", 7},
             {"cachedReadTokens", 4}, {"cacheCreationTokens", "3"}},
        200000);
    EXPECT_EQ(info.input_tokens, 10u);
    EXPECT_EQ(info.output_tokens, std::nullopt);
    // "thoughtTokens" is -1 here and therefore unusable, so the value of "reasoningTokens" takes
    // its place.
    EXPECT_EQ(info.reasoning_output_tokens, 7u);
    EXPECT_EQ(info.cache_read_input_tokens, 4u);
    EXPECT_EQ(info.cache_creation_input_tokens, std::nullopt);
    EXPECT_EQ(info.model_context_window, 200000u);
    EXPECT_EQ(info.cumulative_input_tokens, std::nullopt);

    // With both counts usable, "thoughtTokens" wins and the 9 is ignored; the two are not added
    // up.
    UsageInfo thought = prompt_usage_to_info(Json{{"thoughtTokens", 3}, {"reasoningTokens", 9}}, std::nullopt);
    EXPECT_EQ(thought.reasoning_output_tokens, 3u);
    EXPECT_EQ(thought.model_context_window, std::nullopt);
}

// The currency is compared without regard to case but as a whole, so "Usd" passes and "usd " with
// a space does not. Zero is a real cost, unlike a negative or missing one. The negative zero case
// cannot tell the sign of the result, because -0.0 equals 0.0.
TEST(AcpToolRules, CostsAreReadInUsdOnly) {
    struct Case {
        char const* name;
        Json cost;
        std::optional<double> usd;
    };
    Case const cases[] = {
        {"usd", {{"amount", 0.42}, {"currency", "usd"}}, 0.42},
        {"upper case", {{"amount", 1.5}, {"currency", "USD"}}, 1.5},
        {"mixed case", {{"amount", 2}, {"currency", "Usd"}}, 2.0},
        {"integer amount", {{"amount", 3}, {"currency", "usd"}}, 3.0},
        {"zero", {{"amount", 0}, {"currency", "usd"}}, 0.0},
        {"negative zero", {{"amount", -0.0}, {"currency", "usd"}}, 0.0},
        {"euro", {{"amount", 1}, {"currency", "EUR"}}, std::nullopt},
        {"longer currency", {{"amount", 1}, {"currency", "usd "}}, std::nullopt},
        {"negative", {{"amount", -1}, {"currency", "usd"}}, std::nullopt},
        {"text amount", {{"amount", "1"}, {"currency", "usd"}}, std::nullopt},
        {"no currency", {{"amount", 1}}, std::nullopt},
        {"not an object", nullptr, std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(map_usd_cost(c.cost), c.usd) << c.name;

    // 25,000,000,000 ticks make 2.5 USD, that is 10,000,000,000 ticks to the dollar.
    EXPECT_EQ(cost_from_usd_ticks(Json{{"costUsdTicks", 25000000000LL}}), 2.5);
    EXPECT_EQ(cost_from_usd_ticks(Json{{"costUsdTicks", 0}}), 0.0);
    EXPECT_EQ(cost_from_usd_ticks(Json{{"costUsdTicks", -5}}), std::nullopt);
    // Ticks have to be whole numbers, although the amounts above may have fractions.
    EXPECT_EQ(cost_from_usd_ticks(Json{{"costUsdTicks", 2.5}}), std::nullopt);
    EXPECT_EQ(cost_from_usd_ticks(Json::object()), std::nullopt);
}

// The phrases are found anywhere in a longer message, and a quota phrase may be written with an
// underscore or a space. An error code alone is not enough: "rpc error -32000: boom" gives no
// reason.
TEST(AcpToolRules, QuotaErrorsAreRecognisedWhateverTheCase) {
    struct Case {
        char const* text;
        std::optional<std::string_view> reason;
    };
    Case const cases[] = {
        {"rpc error -32000: INSUFFICIENT_QUOTA for this key", "usage_limit"},
        {"Insufficient Quota", "usage_limit"},
        {"provider said quota_exceeded", "usage_limit"},
        {"billing_hard_limit_reached", "usage_limit"},
        {"You are out of credits", "credits_depleted"},
        {"Monthly spend limit reached", "spend_limit"},
        {"rpc error -32000: boom", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(classify_terminal_acp_quota(c.text), c.reason) << c.text;
}

}  // namespace
}  // namespace ravel::agents::acp
