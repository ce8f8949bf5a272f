/*
 * Covers both ends of a provider call: the prompt text built from a captured turn, and the reading
 * of the reply into headline, description, category and details. The prompt tests fix the length
 * limit and the section order. The reply tests fix which loose forms are tolerated and which are
 * refused with an error that quotes the reply.
 */
#include <gtest/gtest.h>

#include "changelog/summary_request.h"

namespace ravel::changelog::summarizer {
namespace {

TEST(BuildPrompt, CutsEachPartAndNotesPlanMode) {
    // The request is one byte over the limit, so 4000 of the 4001 letters remain, with no mark for
    // the cut.
    SummarizeRequest r{std::string(4001, 'u'), "summary", {}, "plan", "evidence"};
    auto prompt = build_prompt(r);
    EXPECT_TRUE(prompt.starts_with("User request (intent, not implementation proof): " + std::string(4000, 'u') +
                                   "\n\nTool operations performed:\n\n\nAssistant summary"));
    EXPECT_TRUE(prompt.ends_with(
        "Authoritative implementation evidence:\nevidence\nSession mode: PLAN MODE (this is a planning/architecture "
        "session, use category \"plan\")"));
    // Only the exact text "plan" adds the mode line; other case, a blank or a longer word leaves
    // the evidence as the last part.
    for (char const* mode : {"Plan", " plan", "planning"}) {
        r.session_mode = mode;
        EXPECT_TRUE(build_prompt(r).ends_with("evidence:\nevidence")) << mode;
    }
    // The limit counts bytes and does not split a character: 3999 letters plus the two-byte "é"
    // make 4001 bytes, so the whole "é" is dropped.
    r.user_prompt = std::string(3999, 'a') + "é";
    r.tools_used = {"Edit: a", "Bash: b"};
    auto cut = build_prompt(r);
    EXPECT_NE(cut.find(std::string(3999, 'a') + "\n\nTool operations performed:\nEdit: a\nBash: b\n\n"), std::string::npos);
}

TEST(ParseResponse, AcceptsObjectsFencesAndArraysAndRefusesTheRest) {
    struct Case {
        char const* name;
        std::string reply;
        char const* headline;  ///< nullptr: refused
        char const* category;
    };
    // The object may sit between other text, as with the fence and the prose. An array is read as
    // headline, description and category in that order. An unlisted category becomes "feature",
    // and matching respects case, so "Bugfix" does too. Details may be absent, but null or an
    // array in their place refuses the reply.
    Case const cases[] = {
        {"plain object", R"({"headline":"H","description":"D","category":"git"})", "H", "git"},
        {"fenced", "```json\n{\"headline\":\"H\",\"description\":\"D\",\"category\":\"Bugfix\"}\n```", "H", "feature"},
        {"prose around", "Sure: {\"headline\":\"H\",\"description\":\"D\",\"category\":\"bug fix\"} done", "H", "feature"},
        {"array of three", R"(["H","D","plan"])", "H", "plan"},
        {"array of two", R"(["H","D"])", nullptr, nullptr},
        {"null details", R"({"headline":"H","description":"D","category":"git","technical_details":null})", nullptr, nullptr},
        {"array details", R"({"headline":"H","description":"D","category":"git","technical_details":["a"]})", nullptr, nullptr},
        {"repeated member", R"({"headline":"H","headline":"I","description":"D","category":"git"})", nullptr, nullptr},
        {"missing category", R"({"headline":"H","description":"D"})", nullptr, nullptr},
        {"braces reversed", "} some words {", nullptr, nullptr},
    };
    for (auto const& c : cases) {
        auto r = parse_response(c.reply);
        if (!c.headline) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), "Failed to parse AI response as JSON: " + c.reply) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r->headline, c.headline) << c.name;
        EXPECT_EQ(r->category, c.category) << c.name;
        EXPECT_EQ(r->technical_details, "") << c.name;
    }
    // The headline is cut to 160 characters plus "…", while a description of 3000 passes whole.
    auto long_headline = parse_response(R"({"headline":")" + std::string(200, 'h') + R"(","description":")" +
                                        std::string(3000, 'd') + R"(","category":"docs"})");
    ASSERT_TRUE(long_headline);
    EXPECT_EQ(long_headline->headline, std::string(160, 'h') + "…");
    EXPECT_EQ(long_headline->description.size(), 3000u);
}

TEST(SummarySystemText, IsTheBuiltInTwentyLines) {
    std::string_view text = default_summary_system_text();
    // Nineteen line breaks make twenty lines, because the text has no break at its end.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);
    EXPECT_TRUE(text.starts_with("Summarize this coding session turn as a detailed changelog entry."));
    EXPECT_TRUE(text.ends_with("(how many files touched, how many operations)"));
}

}  // namespace
}  // namespace ravel::changelog::summarizer
