/*
 * Covers the steps around the model call that writes a note: the prompt built from a commit, the
 * reading of the JSON answer and the building of the note from both. render_user_payload limits
 * the diff text, parse_response reports an answer it cannot use as an error, and build_note cleans
 * up title, id, body and tags and adds the commit's own data.
 */
#include <gtest/gtest.h>

#include "core/time_format.h"
#include "recall/git/commit_reader.h"
#include "recall/harvester/generate.h"

namespace ravel::recall::harvester {
namespace {

// The three diffs have 30000, 15000 and 1 characters, so the budget of 40000 runs out inside the
// second one. Changing these sizes breaks the payload test.
CommitInfo sample() {
    CommitInfo c;
    c.hash = "0123456789abcdef";
    c.author_name = "Ann";
    c.author_email = "ann@x.io";
    c.authored_at = *parse_rfc3339("2024-05-01T14:03:22Z");
    c.message = "fix: race\n\nBody.";
    c.subject = "fix: race";
    c.files = {FileChange{"src/a.rs", {}, {}, std::string(30000, 'a'), FileChangeKind::Modified},
               FileChange{"src/b.rs", {}, {}, std::string(15000, 'b'), FileChangeKind::Modified},
               FileChange{"src/c.rs", {}, {}, "c", FileChangeKind::Modified}};
    return c;
}

TEST(HarvestGeneration, SystemPromptIsFixed) {
    EXPECT_EQ(kHarvesterSystemPrompt.size(), 1645u);
    EXPECT_TRUE(kHarvesterSystemPrompt.starts_with("You are the Recall Harvester"));
    EXPECT_TRUE(kHarvesterSystemPrompt.ends_with("<only if message and diff disagree>"));
}

TEST(HarvestGeneration, PayloadKeepsTheDiffBudget) {
    auto const payload = render_user_payload(sample());
    std::string const head = "COMMIT: 0123456789abcdef\nAUTHOR: Ann <ann@x.io>\nDATE: 2024-05-01 14:03:22 UTC\n\n"
                             "COMMIT MESSAGE:\nfix: race\n\nBody.\n\nDIFF:\n";
    // The first diff leaves 10000 characters for the second, and src/c.rs is left out altogether.
    // The newline between the diffs is not counted against the budget.
    EXPECT_EQ(payload, head + std::string(30000, 'a') + "\n" + std::string(10000, 'b') +
                           "\n\n…[diff truncated to fit context budget]\n");

    auto exact = sample();
    exact.files = {FileChange{"x", {}, {}, std::string(40000, 'x'), FileChangeKind::Modified}};
    // Milliseconds are printed only when there are any: .120 appears here, while the whole second
    // above has no fraction.
    exact.authored_at += std::chrono::milliseconds(120);
    auto const whole = render_user_payload(exact);
    EXPECT_NE(whole.find("DATE: 2024-05-01 14:03:22.120 UTC\n"), std::string::npos);
    // Filling the budget exactly is enough to bring up the notice, even with a single file.
    EXPECT_TRUE(whole.ends_with(std::string(40000, 'x') + "\n\n…[diff truncated to fit context budget]\n"));

    auto none = sample();
    none.files.clear();
    EXPECT_TRUE(render_user_payload(none).ends_with("DIFF:\n"));
}

TEST(HarvestGeneration, ReadsTheAnswer) {
    // Blank lines before the fence are skipped, and the tags may be missing, unlike the other
    // three fields.
    auto fenced = parse_response("\n\n```json\n{\"title\":\"T\",\"id_slug\":\"t\",\"body\":\"B\"}\n```\n");
    ASSERT_TRUE(fenced) << fenced.error().message();
    EXPECT_EQ(fenced->title, "T");
    EXPECT_TRUE(fenced->tags.empty());

    struct Case {
        std::string text;
        std::string message_start;
    };
    // A fence tagged in capitals is not removed, so it fails as JSON. A repeated field is an error
    // instead of letting one of the two titles win.
    Case const cases[] = {
        {"```JSON\n{\"title\":\"T\",\"id_slug\":\"t\",\"body\":\"B\"}\n```",
         "config error: harvester LLM returned malformed JSON: "},
        {"{\"title\":\"T\",\"body\":\"B\"}", "config error: harvester LLM returned malformed JSON: missing field `id_slug`"},
        {"{\"title\":1,\"id_slug\":\"t\",\"body\":\"B\"}", "config error: harvester LLM returned malformed JSON: invalid type"},
        {"{\"title\":\"a\",\"title\":\"b\",\"id_slug\":\"t\",\"body\":\"B\"}",
         "config error: harvester LLM returned malformed JSON: duplicate field `title`"},
    };
    for (auto const& c : cases) {
        auto r = parse_response(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
    }
    auto prose = parse_response(std::string(300, 'p'));
    EXPECT_TRUE(prose.error().message().ends_with("(got: " + std::string(200, 'p') + "…)"));
}

TEST(HarvestGeneration, BuildsTheNote) {
    struct Case {
        std::string title;
        std::string slug;
        std::string want;  // id, or the error
    };
    // A blank slug falls back to the title. In the second row the Ü is dropped, the underscore
    // becomes a hyphen and the double hyphen shrinks to one. The third row has no usable character
    // in either field, and a blank title fails even with a good slug.
    Case const cases[] = {
        {"Fix: Race in Vault Close!", "  ", "fix-race-in-vault-close"},
        {"T", "Über_Cache--Rev2", "ber-cache-rev2"},
        {"ÄÖÜ", "!!", "config error: LLM returned an unusable id_slug"},
        {"  \t", "usable", "config error: LLM returned empty title"},
    };
    for (auto const& c : cases) {
        auto note = build_note(sample(), NoteType::Landmine, LlmNoteOutput{c.title, c.slug, "  body  ", {"Database", "API-Design"}});
        // Comparing either the id or the error text lets good and bad rows share one column.
        EXPECT_EQ(note ? note->id : note.error().message(), c.want);
    }
    auto note = *build_note(sample(), NoteType::Pattern,
                            LlmNoteOutput{" Title ", "x", "\n body \n", {"Database", "ÉTÉ", "x", "ΣΟΦΟΣ", " İzmir", "x"}});
    EXPECT_EQ(note.title, "Title");
    EXPECT_EQ(note.body, "body");
    EXPECT_EQ(note.note_type, NoteType::Pattern);
    EXPECT_EQ(note.trust, Trust::High);
    // Full lower-casing (final sigma, İ to two characters), order and duplicates kept, nothing trimmed.
    EXPECT_EQ(note.tags, (std::vector<std::string>{"database", "été", "x", "σοφος", " i\u0307zmir", "x"}));
    EXPECT_EQ(note.source_commits, (std::vector<std::string>{"0123456789abcdef"}));
    // All changed files are listed, including src/c.rs, whose diff did not fit into the prompt.
    EXPECT_EQ(note.source_paths, (std::vector<std::string>{"src/a.rs", "src/b.rs", "src/c.rs"}));
    EXPECT_EQ(note.discovered, today_utc());
}

}  // namespace
}  // namespace ravel::recall::harvester
