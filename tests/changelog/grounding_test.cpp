/*
 * Tests the filter that lets provider wording through only where the evidence backs it. Paths,
 * numbers and identifiers are pulled out of a text as claims and looked up in the evidence.
 * compose_step_summary applies this to each part of a summary and takes the fallback for a part
 * that fails, so one bad claim does not discard the rest.
 */
#include <gtest/gtest.h>

#include "changelog/grounding.h"

namespace ravel::changelog {
namespace {

TEST(Claims, AreExtractedByKind) {
    // A path needs a name and a plausible extension: v1.2, x.12345 and .env are passed over, while
    // a.b is accepted.
    EXPECT_EQ(extract_path_claims("Fix src/parser.rs, main.cpp and (config.yaml). Also v1.2 x.12345 a.b .env"),
              (std::vector<std::string>{"src/parser.rs", "main.cpp", "config.yaml", "a.b"}));
    // A single digit is no claim, nor is a number joined to a word by a hyphen.
    EXPECT_EQ(extract_number_claims("Raise 300-row limit to 1200 (7 items)"), (std::vector<std::string>{"1200"}));
    // An underscore or a capital inside the word makes an identifier; all capitals or just a
    // leading capital do not.
    EXPECT_EQ(extract_identifier_claims("Call parseResponse and max_tokens, not JSON nor abc or Parser"),
              (std::vector<std::string>{"parseResponse", "max_tokens"}));
    // Trimming stops at the first character outside its set. The guillemets are outside it, so the
    // brackets within them stay.
    EXPECT_EQ(trim_claim_token("«(`src/a.rs`)»"), "«(`src/a.rs`)»");
    EXPECT_EQ(trim_claim_token("(`src/a.rs`)."), "src/a.rs");
    EXPECT_EQ(trim_claim_token("\u2212-!?"), "");
}

TEST(Claims, AreGroundedOnlyWhenTheEvidenceHoldsThem) {
    // Held in lower case, because claims are lower-cased before they are looked up.
    std::string const evidence = "changed file: parser.rs\nlines added: 42\nparseresponse\nσοφος_α.md";
    struct Case {
        char const* text;
        bool grounded;
    };
    Case const cases[] = {
        {"Improve the parser", true},
        {"Update src/parser.rs", true},       // the part after the last "/" suffices
        {"Update src/lexer.rs", false},
        {"Touch dir/", true},                 // an empty last segment is always found
        {"Add 42 lines", true},
        {"Add 43 lines", false},
        {"Add 4 lines", true},                // one digit is no claim
        {"Rename ParseResponse", true},
        {"Rename parseRequest", false},
        {"Use JSON API", true},
        {"Edit ΣΟΦΟΣ_Α.md", true},            // lower-cased in full: the sigma before "_" is final
    };
    for (auto const& c : cases) EXPECT_EQ(text_claims_are_grounded(c.text, evidence), c.grounded) << c.text;
}

TEST(TechnicalBullets, SplitAtMarkersAndLines) {
    // A bullet sign splits even in the middle of a line, repeated dashes are stripped and blank
    // lines give no bullet.
    EXPECT_EQ(split_technical_bullets("• one • two\r\n- - three\n  •four  \n\n"),
              (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_TRUE(split_technical_bullets("").empty());
}

TEST(ComposeStepSummary, KeepsGroundedPartsAndFallsBackElsewhere) {
    summarizer::SummarizeRequest request{"please fix parseResponse", "done", {"Edit: src/parser.rs"}, "normal",
                                         "Changed file: src/parser.rs\nLines added: 12"};
    summarizer::SummarizeResponse fallback{"Update src/parser.rs", "fallback description", "git", "• fallback",
                                           "1 verified file(s), +12 / -0 lines", 0, 0};
    // Mixes backed and unbacked parts: the headline fits the evidence, the 99 in the description
    // does not, and of the three bullets only the first names something known.
    summarizer::SummarizeResponse provider{"Fix parseResponse in parser.rs", "Adds 99 new checks", "docs",
                                           "• Edit parser.rs\n• Add lexer.rs\n• Touch 77 files", "provider tools", 9, 8};
    auto kept = compose_step_summary("s", provider, fallback, request, true);
    EXPECT_EQ(kept.headline, "Fix parseResponse in parser.rs");
    EXPECT_EQ(kept.description, "fallback description");
    EXPECT_EQ(kept.category, "docs");
    // Bullets are judged one by one, so the two unbacked ones go and the first stays.
    EXPECT_EQ(kept.technical_details, "• Edit parser.rs");
    EXPECT_EQ(kept.tools_summary, "1 verified file(s), +12 / -0 lines");
    // Token counts come from the provider's response even when parts of its text are replaced.
    EXPECT_EQ(kept.input_tokens, 9u);

    provider.headline = "Rewrite lexer.rs";
    provider.category = "weird";
    provider.technical_details = "";
    // The headline names an unknown file, the category is not a known one and the details are
    // empty, so all three come from the fallback.
    auto replaced = compose_step_summary("s", provider, fallback, request, false);
    EXPECT_EQ(replaced.headline, "Update src/parser.rs");
    EXPECT_EQ(replaced.category, "git");
    EXPECT_EQ(replaced.technical_details, "• fallback");
    provider.category = "docs";
    // With the last argument false, "docs" becomes "plan", although the same category was kept
    // above with true. "git" is kept in either case.
    EXPECT_EQ(compose_step_summary("s", provider, fallback, request, false).category, "plan");
    provider.category = "git";
    EXPECT_EQ(compose_step_summary("s", provider, fallback, request, false).category, "git");
}

}  // namespace
}  // namespace ravel::changelog
