/*
 * Checks the read side of the index: the ranking of landmines, lookup by source path, backlinks
 * and full-text search. Each test fills a temporary vault with notes that differ in the property
 * under test, runs the queries and compares the note ids in order. Archived notes are planted
 * where they would match, to show that the queries leave them out.
 */
#include <gtest/gtest.h>

#include "recall/index/query.h"
#include "recall/support/recall_fixtures.h"
#include "support/temp_dir.h"

namespace ravel::recall::index {
namespace {

using test::IndexedVault;
using test::make_note;

// Reduces a result to its note ids. A failed query is reported as a test failure here, so an empty
// list in the tests below stands for a query that succeeded and found nothing.
std::vector<std::string> ids(RecallResult<std::vector<IndexedNote>> const& notes) {
    EXPECT_TRUE(notes) << (notes ? "" : notes.error().message());
    std::vector<std::string> out;
    if (notes)
        for (auto const& n : *notes) out.push_back(n.note_id);
    return out;
}

// The landmines share type, title, path and body, so only trust, date, severity and status can
// decide their order.
Note mine(std::string id, Trust trust, Date verified, std::optional<std::string> severity = std::nullopt,
          std::string label = "") {
    auto n = make_note(std::move(id), NoteType::Landmine, "Mine", {"src/a.rs"}, "Body.\n", verified);
    n.trust = trust;
    n.trust_label = std::move(label);
    n.severity = std::move(severity);
    return n;
}

TEST(RecallQueries, LandmineOrder) {
    ravel::test::TempDir dir;
    IndexedVault v(dir.path());
    Date const old_day = std::chrono::year(2024) / 1 / 1;
    Date const new_day = std::chrono::year(2025) / 1 / 1;
    v.add(mine("high-old", Trust::High, old_day));
    v.add(mine("high-new", Trust::High, new_day));
    v.add(mine("low-recurring", Trust::Low, old_day, "recurring"));
    v.add(mine("labelled", Trust::Seeded, new_day, std::nullopt, "seeded:adr"));
    v.add(mine("low", Trust::Low, new_day));
    v.add(mine("inferred", Trust::Inferred, new_day));
    v.add(mine("medium", Trust::Medium, new_day));
    auto archived = mine("archived", Trust::High, new_day, "recurring");
    archived.status = Status::Archived;
    v.add(archived);
    v.add(make_note("pattern", NoteType::Pattern, "P", {"src/a.rs"}));

    // A recurring landmine comes first even at low trust. The rest go by trust, and "high-new"
    // precedes "high-old" because it was verified later. The archived landmine is missing although
    // it is both recurring and high, and the pattern is missing because of its type.
    std::vector<std::string> const order = {"low-recurring", "high-new", "high-old", "medium",
                                            "inferred",      "low",      "labelled"};
    EXPECT_EQ(ids(top_landmines(*v.db, v.vault_id, 20)), order);
    EXPECT_EQ(ids(top_landmines(*v.db, v.vault_id, 5)), std::vector<std::string>(order.begin(), order.begin() + 5));
    auto overlap = ids(notes_by_path_overlap(*v.db, v.vault_id, {"src/a.rs"}, 25));
    EXPECT_EQ(overlap.size(), 8u);  // the pattern too, after the landmines trusted above it
    EXPECT_EQ(overlap.front(), "low-recurring");
}

TEST(RecallQueries, PathOverlapBacklinksAndFullText) {
    ravel::test::TempDir dir;
    IndexedVault v(dir.path());
    auto target = v.add(make_note("target", NoteType::Decision, "Use SQLite", {"src/db.rs"}, "Chose sqlite.\n"));
    v.add(make_note("multi", NoteType::Pattern, "Multi", {"a", "b", "c"}, "Links [[target]] and [[target|T]].\n"));
    v.add(make_note("zeta", NoteType::Pattern, "zeta", {}, "[[target]] and [[meta:target]]\n"));
    auto archived = make_note("archived", NoteType::Pattern, "Archived", {"a"}, "[[target]] Café crème\n");
    archived.status = Status::Archived;
    v.add(archived);
    v.add(make_note("accents", NoteType::Module, "Accents", {}, "Le café est prêt.\n"));

    EXPECT_TRUE(ids(notes_by_path_overlap(*v.db, v.vault_id, {}, 25)).empty());
    // "multi" matches three of the given paths but is returned once; "archived" also has path "a"
    // and is left out.
    EXPECT_EQ(ids(notes_by_path_overlap(*v.db, v.vault_id, {"a", "b", "c", "zzz"}, 25)),
              (std::vector<std::string>{"multi"}));
    EXPECT_TRUE(ids(notes_by_path_overlap(*v.db, v.vault_id, {"src"}, 25)).empty());  // exact equality only
    EXPECT_TRUE(ids(notes_by_path_overlap(*v.db, v.vault_id + 1, {"a"}, 25)).empty());

    // Two link texts to one target give two rows; meta links never resolve.
    EXPECT_EQ(ids(backlinks_of(*v.db, target)), (std::vector<std::string>{"multi", "multi", "zeta"}));
    EXPECT_TRUE(ids(backlinks_of(*v.db, target + 100)).empty());

    // Search ignores case and accents, so CAFE finds "café". The archived note contains the word
    // too and is not returned.
    EXPECT_EQ(ids(search_notes_fts(*v.db, v.vault_id, "\"CAFE\"", 25)), (std::vector<std::string>{"accents"}));
    EXPECT_EQ(ids(search_notes_fts(*v.db, v.vault_id, "\"sqlite\"", 25)), (std::vector<std::string>{"target"}));
    // An unclosed quote is not a valid full-text expression, yet the query answers with an empty
    // list, not an error.
    EXPECT_TRUE(ids(search_notes_fts(*v.db, v.vault_id, "\"unbalanced", 25)).empty());

    auto notes = *notes_by_path_overlap(*v.db, v.vault_id, {"src/db.rs"}, 25);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], (IndexedNote{target, v.vault_id, "target", "decision", "Use SQLite", "active", "high",
                                     std::nullopt, "2025-01-01", "notes/decisions/target.md"}));
}

}  // namespace
}  // namespace ravel::recall::index
