/*
 * Runs gather against an indexed vault in a temporary directory and checks which notes come back,
 * for what reason and in what order. Notes go into the vault first; then entities, taken from a
 * prompt or filled in by hand, drive the lookup, and the manifest and journal text come back
 * beside the candidates. The last test needs no vault: it covers the clean-up of search terms and
 * the rule for two matches on one note.
 */
#include <gtest/gtest.h>

#include "recall/enricher/entity_extraction.h"
#include "recall/enricher/gather.h"
#include "recall/support/recall_fixtures.h"
#include "support/temp_dir.h"

namespace ravel::recall::enricher {
namespace {

using test::make_note;

struct GatherTest : ::testing::Test {
    ravel::test::TempDir dir;
    // Members are built in declaration order, so dir has to stay above v, which takes its path.
    test::IndexedVault v{dir.path()};

    // Joins id, reason number and detail into one string, so a single comparison covers order,
    // reason and source. Renumbering MatchReason changes the expected strings.
    std::vector<std::string> described(GatherResult const& r) {
        std::vector<std::string> out;
        for (auto const& c : r.candidates)
            out.push_back(c.note.note_id + ":" + std::to_string(static_cast<int>(c.reason)) + ":" + c.detail);
        return out;
    }
};

TEST_F(GatherTest, ReasonsOrderAndSources) {
    v.add(make_note("lm-path", NoteType::Landmine, "Lock order", {"src/db.rs"}));
    v.add(make_note("pat-path", NoteType::Pattern, "Pool", {"src/db.rs"}));
    v.add(make_note("fts", NoteType::Decision, "Manager choice", {}, "We keep WorktreeManager small.\n"));
    v.add(make_note("linker", NoteType::Module, "Links", {}, "See [[pat-path]].\n"));
    v.add(make_note("always", NoteType::Landmine, "Always on", {}, "Connection pooling bites.\n"));
    // Its type and path would both bring it in, so its archived status is what keeps it out of the
    // results.
    auto archived = make_note("old", NoteType::Landmine, "Old", {"src/db.rs"}, "pooling\n");
    archived.status = Status::Archived;
    v.add(archived);
    ravel::test::write_text(v.vault.root() / "MANIFEST.md", "# Manifest\n");
    // Going through sys_days makes this a calendar step: on the first of a month it gives the last
    // day of the month before.
    auto const yesterday = Date{std::chrono::sys_days(today_utc()) - std::chrono::days(1)};
    ASSERT_TRUE(v.vault.append_journal(yesterday, "- older"));

    auto const entities = extract("Why does src/db.rs deadlock in WorktreeManager with pooling?", {});
    auto result = gather(*v.db, v.vault, v.vault_id, entities);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(described(*result), (std::vector<std::string>{
                                      "lm-path:0:src/db.rs",
                                      "always:1:always-on landmine",
                                      "pat-path:2:src/db.rs",
                                      "fts:3:WorktreeManager",
                                      "linker:4:pat-path",
                                  }));
    EXPECT_EQ(result->manifest, "# Manifest\n");
    EXPECT_EQ(result->journal, "\n## Journal — yesterday\n\n# Journal — " + format_date(yesterday) + "\n\n- older\n\n");

    ASSERT_TRUE(v.vault.append_journal(today_utc(), "- newer"));
    // Without entities just the two active landmines are left. lm-path was listed under its path
    // before, since a note is reported once, and now falls back to the always-on reason.
    auto again = gather(*v.db, v.vault, v.vault_id, Entities{});
    EXPECT_EQ(described(*again), (std::vector<std::string>{"always:1:always-on landmine", "lm-path:1:always-on landmine"}));
    EXPECT_TRUE(again->journal->starts_with("## Journal — today\n\n# Journal — "));
}

TEST_F(GatherTest, TermBudgetAndTermList) {
    // Thirty matching notes are more than the 25 that can come back, so the count below shows the
    // limit and not the supply.
    for (int i = 0; i < 30; ++i)
        v.add(make_note("n" + std::to_string(i), NoteType::Module, "Note " + std::to_string(i), {}, "shared words\n"));
    Entities entities;
    entities.identifiers = {"shared"};
    entities.terms = {"SHARED", "words"};
    auto result = gather(*v.db, v.vault, v.vault_id, entities);
    ASSERT_TRUE(result);
    // 25 hits from the first term; the second ("SHARED" is the same term) is
    // dropped, and "words" finds the budget spent.
    EXPECT_EQ(result->candidates.size(), 25u);
    for (auto const& c : result->candidates) EXPECT_EQ(c.detail, "shared");
}

TEST(GatherRules, SanitizeAndPromote) {
    // The result is one quoted phrase with inner quotes removed and the ends trimmed, a no-break
    // space included. A term of quotes and blanks alone gives an empty string, not an empty
    // phrase.
    std::pair<std::string_view, std::string_view> const queries[] = {
        {"word", "\"word\""}, {" \" \" ", ""}, {"a \"b\" c", "\"a b c\""}, {"\ta\u00a0", "\"a\""}};
    for (auto const& [term, want] : queries) EXPECT_EQ(sanitize_fts_query(term), want) << term;

    CandidateMap map;
    index::IndexedNote note;
    note.row_id = 7;
    // All four inserts compete for row 7. MatchedTerm (3) holds against LinkedFrom (4) and against
    // a second MatchedTerm, then gives way to AlwaysOnLandmine (1): the lower number wins and a
    // tie keeps the earlier entry.
    insert_or_promote(map, {note, MatchReason::MatchedTerm, "t"});
    insert_or_promote(map, {note, MatchReason::LinkedFrom, "x"});
    EXPECT_EQ(map.at(7).detail, "t");
    insert_or_promote(map, {note, MatchReason::MatchedTerm, "u"});
    EXPECT_EQ(map.at(7).detail, "t");
    insert_or_promote(map, {note, MatchReason::AlwaysOnLandmine, "always-on landmine"});
    EXPECT_EQ(map.at(7).reason, MatchReason::AlwaysOnLandmine);
}

}  // namespace
}  // namespace ravel::recall::enricher
