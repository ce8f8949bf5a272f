/*
 * Tests how changelog entries are stored, read, listed, bumped and deleted. Rows mostly go in
 * through insert_changelog_entry, and through raw SQL where a test needs column values outside
 * that call's input. Comparisons use whole rows or ordered id lists, so both defaults and sort
 * order are part of what is checked. Each test that stores entries adds their sessions first,
 * because the table's foreign key demands it.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "storage/changelog_entries.h"
#include "store_fixture.h"

namespace ravel {
namespace {

using test::error_of;
using test::expect_ok;
using test::value_of;
using Ids = std::vector<std::string>;

// The turn is repeated in the headline, so a list of headlines shows which turns it came from.
// Fields after the tools text keep their defaults.
NewChangelogEntry entry(std::string id, std::string session, int turn, std::string timestamp) {
    return NewChangelogEntry{std::move(id), std::move(session), std::move(timestamp), "headline " + std::to_string(turn),
                             "description", "feature", "[]", turn, "details", "tools"};
}

struct ChangelogEntries : test::StoreFixture {
    Ids list_ids(std::string const& session) {
        Ids out;
        for (auto const& e : value_of(list_changelog_entries(*db, session))) out.push_back(e.id);
        return out;
    }
};

TEST(ChangelogColumns, QualifiesEveryColumn) {
    EXPECT_EQ(changelog_columns("ce."),
              "ce.id, ce.session_id, ce.timestamp, ce.headline, ce.description, ce.category, ce.files_changed, "
              "ce.turn_index, ce.technical_details, ce.tools_summary, ce.lines_added, ce.lines_removed, "
              "ce.tests_added, ce.commit_hash, ce.branch, ce.snapshot_tree, ce.file_stats, ce.base_tree, "
              "ce.repeat_count");
    // With an empty prefix the result must equal the constant, which keeps the two column lists
    // from drifting apart.
    EXPECT_EQ(changelog_columns(""), kChangelogColumns);
}

TEST_F(ChangelogEntries, InsertedEntriesReadBackWithTheColumnDefaults) {
    add_session("s");
    expect_ok(insert_changelog_entry(*db, entry("e", "s", 0, "t")));
    // The nine fields not given here take the struct's defaults, which must therefore agree with
    // what a freshly inserted row reads back.
    ChangelogEntryRow want{"e", "s", "t", "headline 0", "description", "feature", "[]", 0, "details", "tools"};
    EXPECT_EQ(value_of(get_changelog_entry(*db, "e", "s")), want);
    EXPECT_EQ(error_of(insert_changelog_entry(*db, entry("e", "s", 1, "t"))),
              "Database error: Insert changelog entry failed: UNIQUE constraint failed: changelog_entries.id");
    EXPECT_EQ(error_of(insert_changelog_entry(*db, entry("x", "ghost", 1, "t"))),
              "Database error: Insert changelog entry failed: FOREIGN KEY constraint failed");
}

// Columns after the first eight fall back to their defaults when a row holds
// something else; the first eight fail the row.
TEST_F(ChangelogEntries, TheRowReaderIsLenientAfterTheEighthColumn) {
    add_session("s");
    using Show = std::function<std::string(ChangelogEntryRow const&)>;
    // A null show marks a case where the whole listing must fail, and want then holds the error.
    struct Case {
        std::string set;
        Show show;
        std::string want;  // what show gives, or the listing's error
    };
    // The fallback is the column's own default, "[]" or 1, not always zero. 2.5 stays a real in
    // SQLite and is not rounded, and 4294967296 is too large for 32 bits, so both read as 0.
    // turn_index, at index 7, is the last strict column.
    Case const cases[] = {
        {"file_stats = x'01'", [](auto const& e) { return e.file_stats; }, "[]"},
        {"repeat_count = 'many'", [](auto const& e) { return std::to_string(e.repeat_count); }, "1"},
        {"lines_added = 'lots', tests_added = 2.5",
         [](auto const& e) { return fmt::format("{} {}", e.lines_added, e.tests_added); }, "0 0"},
        {"lines_removed = 4294967296, branch = x'00'",
         [](auto const& e) { return fmt::format("{} '{}'", e.lines_removed, e.branch); }, "0 ''"},
        {"turn_index = 'first'", nullptr,
         "Database error: Row error: Invalid column type Text at index: 7, name: turn_index"},
        {"headline = x'00'", nullptr,
         "Database error: Row error: Invalid column type Blob at index: 3, name: headline"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.set);
        // The id "e" is reused, so the previous case's row has to go first.
        exec("DELETE FROM changelog_entries");
        exec("INSERT INTO changelog_entries (id, session_id, timestamp, headline, description) VALUES ('e', 's', 't', "
             "'h', 'd')");
        exec("UPDATE changelog_entries SET " + c.set);
        auto listed = list_changelog_entries(*db, "s");
        if (!c.show) {
            EXPECT_EQ(error_of(listed), c.want);
            continue;
        }
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(c.show(listed->front()), c.want);
    }
}

TEST_F(ChangelogEntries, ListingsOrderAndScope) {
    // "u" differs only by the trailing slash in its project path, which is enough to keep it out
    // of the "/p" listing.
    add_session("s", "", "/p");
    add_session("t", "", "/p");
    add_session("u", "", "/p/");
    expect_ok(insert_changelog_entry(*db, entry("s-turn1-late", "s", 1, "2025-01-03")));
    expect_ok(insert_changelog_entry(*db, entry("s-turn1-early", "s", 1, "2025-01-02")));
    expect_ok(insert_changelog_entry(*db, entry("s-turn2-oldest", "s", 2, "2025-01-01")));
    expect_ok(insert_changelog_entry(*db, entry("t-turn0", "t", 0, "2025-01-04")));
    expect_ok(insert_changelog_entry(*db, entry("u-turn0", "u", 0, "2025-01-05")));

    // Within a session the higher turn comes first, even with the oldest timestamp; equal turns go
    // newest first.
    EXPECT_EQ(list_ids("s"), (Ids{"s-turn2-oldest", "s-turn1-late", "s-turn1-early"}));
    Ids project;
    for (auto const& p : value_of(list_changelog_entries_by_project(*db, "/p")))
        project.push_back(p.entry.id + "@" + p.session_name);
    // Across a project only the timestamp decides, from 01-04 down to 01-01, so the turn 2 entry
    // comes last here.
    EXPECT_EQ(project, (Ids{"t-turn0@name-t", "s-turn1-late@name-s", "s-turn1-early@name-s", "s-turn2-oldest@name-s"}));
    EXPECT_TRUE(value_of(list_changelog_entries_by_project(*db, "/nowhere")).empty());

    struct Case {
        int limit;
        Ids headlines;
    };
    // SQLite treats a negative LIMIT as no limit, so -3 passed straight through would return all
    // three headlines. The total counts the session's entries whatever the limit is.
    Case const cases[] = {{0, {}}, {-3, {}}, {2, {"headline 2", "headline 1"}},
                          {5, {"headline 2", "headline 1", "headline 1"}}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.limit);
        auto recent = value_of(recent_changelog_headlines(*db, "s", c.limit));
        EXPECT_EQ(recent.headlines, c.headlines);
        EXPECT_EQ(recent.total, 3);
    }
}

TEST_F(ChangelogEntries, ReadDeleteAndRepeatMatchTheSession) {
    add_session("s");
    add_session("other");
    expect_ok(insert_changelog_entry(*db, entry("e", "s", 4, "t1")));
    // Attached by hand so that the deletion below can be seen to take the capture with it.
    exec("INSERT INTO changelog_captures (id, nonce, entry_id, session_id, implementation_evidence, user_prompt, "
         "assistant_summary, session_mode, created_at) VALUES ('c', 'n', 'e', 's', '', '', '', 'normal', 't1')");

    // The entry exists but belongs to "s", and a mismatched session reads as no row at all.
    EXPECT_EQ(error_of(get_changelog_entry(*db, "e", "other")),
              "Database error: Load changelog entry failed: Query returned no rows");
    EXPECT_EQ(error_of(bump_changelog_repeat(*db, "e", "other", "t2")),
              "Database error: Changelog entry e was not found for session other");
    // The count starts at 1, so a result of 2 also shows that the refused bump above added
    // nothing. The timestamp moves to the new time while the turn stays.
    auto bumped = value_of(bump_changelog_repeat(*db, "e", "s", "t2"));
    EXPECT_EQ(bumped.repeat_count, 2);
    EXPECT_EQ(bumped.timestamp, "t2");
    EXPECT_EQ(bumped.turn_index, 4);

    // Deleting an unknown id counts as success.
    expect_ok(delete_changelog_entry(*db, "missing"));
    expect_ok(delete_changelog_entry(*db, "e"));
    EXPECT_EQ(query("SELECT COUNT(*) FROM changelog_captures"), Ids{"0"});
    EXPECT_TRUE(list_ids("s").empty());
}

}  // namespace
}  // namespace ravel
