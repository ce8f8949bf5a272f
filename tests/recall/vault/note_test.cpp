/*
 * Pins down the vault's text formats: notes with frontmatter read and written, trust words,
 * wikilinks and slugs. Most tests are tables of input and expected result, with a trace naming the
 * failing row where the inputs are long. Parsing is expected to yield a note from malformed text
 * too, reporting trouble through warnings and a `partial` flag, while serialising must give exact
 * text that parses back to an equal note. `kGood` and `front` supply the valid frontmatter that
 * the parsing cases extend or break.
 */
#include <gtest/gtest.h>

#include "recall/vault/note.h"
#include "recall/vault/slug.h"
#include "recall/vault/wikilinks.h"

namespace ravel::recall {
namespace {

Date const kDay = std::chrono::year(2024) / 5 / 1;

// `keys` must end in a line feed, or the closing `---` would be glued to the last key and the
// block would not close.
std::string front(std::string const& keys, std::string const& rest = "# T\n\nBody.\n") {
    return "---\n" + keys + "---\n" + rest;
}

// These keys parse without a warning, so any warning in a case built on them comes from what that
// case adds. The final line feed lets more keys be appended directly.
std::string const kGood = "id: n1\ntype: landmine\nstatus: active\ntrust: high\ndiscovered: 2024-05-01\n";

TEST(ParseNote, FallbacksAndWarnings) {
    // The expected warnings are compared as a whole list, so their order counts as well as their
    // wording.
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> warnings;
        NoteType type;
        Status status;
        Trust trust;
        std::string label;
    };
    auto const today = today_utc();
    // An invalid type or status also lowers a `high` trust to low, while a bad date leaves it
    // alone. An unknown trust word becomes low too, and its text survives as the label only when
    // it contains a colon. YAML errors such as a repeated key discard the whole block, so even its
    // valid keys are then reported missing.
    std::vector<Case> const cases = {
        {"complete", front(kGood), {}, NoteType::Landmine, Status::Active, Trust::High, ""},
        {"byte order marks and CRLF", "\xEF\xBB\xBF\xEF\xBB\xBF---\r\n" + kGood + "---\r\n# T\r\n", {},
         NoteType::Landmine, Status::Active, Trust::High, ""},
        {"only the opening line",
         "---",
         {"missing frontmatter", "frontmatter `id` missing — using fallback",
          "frontmatter `type` invalid (None) — defaulting to module", "frontmatter `trust` missing — defaulting to low",
          "frontmatter `discovered` missing"},
         NoteType::Module, Status::Active, Trust::Low, ""},
        {"closing line with blanks does not close", "---\n" + kGood + " ---\n# T\n",
         {"missing frontmatter", "frontmatter `id` missing — using fallback",
          "frontmatter `type` invalid (None) — defaulting to module", "frontmatter `trust` missing — defaulting to low",
          "frontmatter `discovered` missing"},
         NoteType::Module, Status::Active, Trust::Low, ""},
        {"empty block",
         front(""),
         {"frontmatter `id` missing — using fallback", "frontmatter `type` invalid (None) — defaulting to module",
          "frontmatter `trust` missing — defaulting to low", "frontmatter `discovered` missing"},
         NoteType::Module, Status::Active, Trust::Low, ""},
        {"invalid type lowers trust",
         front("id: n1\ntype: gotcha\ntrust: high\ndiscovered: 2024-05-01\n"),
         {R"(frontmatter `type` invalid (Some("gotcha")) — defaulting to module)"},
         NoteType::Module, Status::Active, Trust::Low, ""},
        {"no status keeps trust", front("id: n1\ntype: pattern\ntrust: high\ndiscovered: 2024-05-01\n"), {},
         NoteType::Pattern, Status::Active, Trust::High, ""},
        {"invalid status",
         front("id: n1\ntype: pattern\nstatus: done\ntrust: high\ndiscovered: 2024-05-01\n"),
         {R"(frontmatter `status` invalid ("done") — defaulting to active)"},
         NoteType::Pattern, Status::Active, Trust::Low, ""},
        {"qualified trust", front("id: n1\ntype: decision\ntrust: seeded:adr\ndiscovered: 2024-05-01\n"), {},
         NoteType::Decision, Status::Active, Trust::Seeded, "seeded:adr"},
        {"unknown trust without colon",
         front("id: n1\ntype: decision\ntrust: \"very\\ttrusted\"\ndiscovered: 2024-05-01\n"),
         {R"(frontmatter `trust` unrecognized ("very\ttrusted") — downgrading to low)"},
         NoteType::Decision, Status::Active, Trust::Low, ""},
        {"unknown trust with colon",
         front("id: n1\ntype: decision\ntrust: \"great: yes\"\ndiscovered: 2024-05-01\n"),
         {R"(frontmatter `trust` unrecognized ("great: yes") — downgrading to low)"},
         NoteType::Decision, Status::Active, Trust::Low, "great: yes"},
        {"bad discovered date keeps trust",
         front("id: n1\ntype: decision\ntrust: medium\ndiscovered: ' 2024-13-01'\n"),
         {R"(frontmatter `discovered` invalid (" 2024-13-01"))"},
         NoteType::Decision, Status::Active, Trust::Medium, ""},
        {"repeated key discards the block",
         front("id: n1\nid: n2\ntype: landmine\ntrust: high\ndiscovered: 2024-05-01\n"),
         {"frontmatter yaml: duplicate field `id`", "frontmatter `id` missing — using fallback",
          "frontmatter `type` invalid (None) — defaulting to module", "frontmatter `trust` missing — defaulting to low",
          "frontmatter `discovered` missing"},
         NoteType::Module, Status::Active, Trust::Low, ""},
        {"scalar where a list belongs",
         front(kGood + "tags: one\n"),
         {"frontmatter yaml: tags: invalid type: string \"one\", expected a sequence",
          "frontmatter `id` missing — using fallback", "frontmatter `type` invalid (None) — defaulting to module",
          "frontmatter `trust` missing — defaulting to low", "frontmatter `discovered` missing"},
         NoteType::Module, Status::Active, Trust::Low, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const out = parse_note(c.text, "fallback");
        EXPECT_EQ(out.warnings, c.warnings);
        // `partial` has to agree with the warnings: set when there is at least one, clear when
        // there are none.
        EXPECT_EQ(out.partial, !c.warnings.empty());
        EXPECT_EQ(out.note.note_type, c.type);
        EXPECT_EQ(out.note.status, c.status);
        EXPECT_EQ(out.note.trust, c.trust);
        EXPECT_EQ(out.note.trust_label, c.label);
        // Only rows without warnings are sure to carry the sample date; a row with a missing or
        // invalid date has none to compare.
        if (c.warnings.empty()) {
            EXPECT_EQ(out.note.discovered, kDay);
        }
        // Five warnings mean that no frontmatter could be used: one for the block and four for the
        // missing keys. The id then comes from the caller and both dates are today's. An empty but
        // closed block gives only the last four, so it is not checked here.
        if (out.warnings.size() == 5) {
            EXPECT_EQ(out.note.id, "fallback");
            EXPECT_EQ(out.note.discovered, today);
            EXPECT_EQ(out.note.last_verified, today);
        }
    }
}

TEST(ParseNote, ValuesListsAndOccurrences) {
    // Scalars are taken as text, so `3` and `42` arrive as strings, and `~` leaves the project
    // unset. Unknown keys are ignored without a warning, both at the top level and inside an
    // occurrence.
    auto const out = parse_note(front(kGood + "project: ~\nseverity: 3\nlast_verified:\nsource_paths:\n  - src/a.rs\n"
                                              "  - 42\nprior_occurrences:\n  - {commit: c1, date: 2024-04-02, location: "
                                              "src/a.rs, extra: x}\ntags: [a, \"b c\"]\nunknown: {x: 1}\n"),
                                "f");
    // The streamed `front()` is evaluated only when the assertion fails, which is when the list
    // has an element.
    ASSERT_TRUE(out.warnings.empty()) << out.warnings.front();
    EXPECT_EQ(out.note.id, "n1");
    EXPECT_FALSE(out.note.project);
    EXPECT_EQ(out.note.severity, "3");
    EXPECT_EQ(out.note.last_verified, kDay);  // empty last_verified takes discovered
    EXPECT_EQ(out.note.source_paths, (std::vector<std::string>{"src/a.rs", "42"}));
    ASSERT_EQ(out.note.prior_occurrences.size(), 1u);
    EXPECT_EQ(out.note.prior_occurrences[0],
              (PriorOccurrence{"c1", std::chrono::year(2024) / 4 / 2, "src/a.rs"}));
    EXPECT_EQ(out.note.tags, (std::vector<std::string>{"a", "b c"}));

    // One incomplete occurrence is a YAML error for the block, not a gap in that entry alone, and
    // its warning comes first.
    auto const missing = parse_note(front(kGood + "prior_occurrences:\n  - {commit: c1, date: 2024-04-02}\n"), "f");
    EXPECT_EQ(missing.warnings.front(), "frontmatter yaml: prior_occurrences: missing field `location`");
    auto const bad_date =
        parse_note(front(kGood + "prior_occurrences:\n  - {commit: c1, date: soon, location: x}\n"), "f");
    EXPECT_TRUE(bad_date.warnings.front().starts_with("frontmatter yaml: prior_occurrences: invalid date"));
}

TEST(ParseNote, TitleAndBody) {
    struct Case {
        std::string content;
        std::string title;
        std::string body;
    };
    // Blank lines and indentation before the heading are accepted. A single blank line after it is
    // swallowed, so with two the second remains at the start of the body. `## Second` and
    // `#NoSpace` are not titles and stay in the body, whereas `# ` is consumed as an empty title.
    Case const cases[] = {
        {"\n\n   #   Spaced title  \nline\n", "Spaced title", "line\n"},
        {"# T\n\nBody\n", "T", "Body\n"},
        {"# T\n\n\nBody", "T", "\nBody"},
        {"## Second\nbody\n", "", "## Second\nbody\n"},
        {"#NoSpace\n", "", "#NoSpace\n"},
        {"# \n", "", ""},
        {"# Only", "Only", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content);
        auto const out = parse_note("---\n" + kGood + "---\n" + c.content, "f");
        EXPECT_EQ(out.note.title, c.title);
        EXPECT_EQ(out.note.body, c.body);
    }
}

TEST(SerializeNote, WritesTheLineFormatAndReadsBack) {
    Note note;
    note.id = "db-lock";
    note.note_type = NoteType::Landmine;
    note.trust = Trust::Seeded;
    // The file gets the label, not the bare trust word: `seeded:adr` is written, and reading it
    // back restores both the level and the label.
    note.trust_label = "seeded:adr";
    note.severity = "recurring";
    note.discovered = kDay;
    note.last_verified = kDay;
    note.source_paths = {"src/db.rs", "a: b"};
    note.prior_occurrences = {{"c0ffee", kDay, "src/db.rs"}};
    // The three tags cover a plain word, a blank inside a flow list, which needs no quotes, and an
    // empty string, which does.
    note.tags = {"a", "b c", ""};
    note.title = "Lock";
    note.body = "Body";
    // The text is compared in full, so key order and list style are part of the format: paths and
    // occurrences take one line per entry, tags stay on one line, and an empty list is written as
    // `[]`.
    std::string const want =
        "---\nid: db-lock\ntype: landmine\nproject: null\nstatus: active\ntrust: seeded:adr\nseverity: recurring\n"
        "discovered: 2024-05-01\nlast_verified: 2024-05-01\nsource_paths:\n  - src/db.rs\n  - \"a: b\"\n"
        "source_commits: []\nprior_occurrences:\n  - {commit: c0ffee, date: 2024-05-01, location: src/db.rs}\n"
        "links: []\ntags: [a, b c, \"\"]\n---\n\n# Lock\n\nBody\n";
    EXPECT_EQ(serialize_note(note), want);

    auto back = parse_note(serialize_note(note), "x");
    EXPECT_TRUE(back.warnings.empty());
    note.body += "\n";  // a body without a final line feed comes back with one
    // Comparing whole notes means that a field the serialiser dropped would show up here, provided
    // it was set above to something other than its default.
    EXPECT_EQ(back.note, note);

    // An empty title still writes its `# ` line, and the parser reads that line back as an empty
    // title, not as body text.
    Note empty;
    empty.id = "e";
    empty.trust = Trust::Inferred;
    auto const text = serialize_note(empty);
    EXPECT_TRUE(text.ends_with("tags: []\n---\n\n# \n")) << text;
    EXPECT_EQ(parse_note(text, "x").note.title, "");
}

TEST(SerializeNote, QuotingRules) {
    struct Case {
        std::string_view text;
        bool quoted;
    };
    // A colon forces quotes only before a blank, and a hash only after one: `a: b` and `a #b` are
    // quoted, `a:b` and `a#b` are not. Line feeds and double quotes force them anywhere in the
    // text.
    Case const cases[] = {{"", true},        {"!x", true},       {"&x", true},      {"*x", true},   {">x", true},
                          {"@x", true},      {"[x", true},       {"`x", true},      {"{x", true},   {"|x", true},
                          {"a: b", true},    {"a #b", true},     {"a\nb", true},    {"a\"b", true}, {"a:b", false},
                          {"a#b", false},    {"plain", false},   {"-x", false},     {"#x", false}};
    for (auto const& c : cases) EXPECT_EQ(needs_quoting(c.text), c.quoted) << c.text;
}

// Blanks around the word are ignored but case is not, and anything unrecognised gives no value,
// leaving the fallback level to the caller.
TEST(TrustLevel, ReadsTheWordBeforeTheColon) {
    EXPECT_EQ(parse_trust(" high "), Trust::High);
    EXPECT_EQ(parse_trust("seeded:existing-memory"), Trust::Seeded);
    EXPECT_EQ(parse_trust("High"), std::nullopt);
    EXPECT_EQ(parse_trust(""), std::nullopt);
}

TEST(Wikilinks, ScansOutsideCode) {
    using wikilinks::extract;
    // The target loses the `meta:` prefix, the `#Setup` heading and the label. The second field
    // keeps the text between the brackets as written apart from the outer blanks, and the last one
    // records the prefix.
    auto const meta = extract("see [[ meta: Guide#Setup | see here ]].");
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0], (Wikilink{"Guide", "meta: Guide#Setup | see here", true}));

    struct Case {
        std::string body;
        std::vector<std::string> targets;
    };
    // Repeated links are kept, while a link with only a heading or only blanks gives none. A fence
    // opened with backticks is not closed by `~~~`, so `[[still]]` remains code until the next
    // backtick line. A code span may cross lines and so may a link, and three backticks in
    // mid-line open no fence.
    Case const cases[] = {
        {"[[#Only heading]] [[ ]] [[a]] [[a]]", {"a", "a"}},
        {"`[[in-span]]` [[out]]", {"out"}},
        {"```\n[[fenced]]\n~~~\n[[still]]\n```\n[[after]]", {"after"}},
        {"`code\nacross [[lines]]` [[x|label]]", {"x"}},
        {"[[open with no close [[b", {}},
        {"[[x]", {}},
        {"[[multi\nline]] ``` [[not a fence]]", {"multi\nline"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        std::vector<std::string> got;
        for (auto const& l : extract(c.body)) got.push_back(l.target);
        EXPECT_EQ(got, c.targets);
    }
}

TEST(Slugify, KeepsAsciiLettersAndDigits) {
    // Each run of other characters becomes a single hyphen, with none left at the ends. Letters
    // outside ASCII are dropped, not transliterated, so "Über uns" gives `ber-uns`. The result can
    // be empty, which a caller that builds an id from it has to expect.
    std::pair<std::string_view, std::string_view> const cases[] = {
        {"Hello, World!", "hello-world"}, {"src/lib/api.ts", "src-lib-api-ts"}, {"Über uns", "ber-uns"},
        {"Über_Cache--Rev2", "ber-cache-rev2"}, {"  ", ""},                    {"___", ""},
        {"Fix: Race in Vault Close!", "fix-race-in-vault-close"}};
    for (auto const& [in, want] : cases) EXPECT_EQ(slugify(in), want) << in;
}

}  // namespace
}  // namespace ravel::recall
