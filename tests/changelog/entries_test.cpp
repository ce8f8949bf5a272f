/*
 * Tests how stored changelog rows are read back. The first part converts rows built in memory into
 * entries, including the repair of one known old headline and the handling of unreadable JSON
 * lists. The second part asks for the diff of a turn, where the entry must belong to the given
 * session and its two trees may be absent.
 */
#include <gtest/gtest.h>

#include "changelog/entries.h"
#include "changelog/turn_diff.h"
#include "json/json.h"
#include "storage/store_fixture.h"

namespace ravel::changelog {
namespace {

// The line counts are fixed because the repaired summary quotes them as +4 / -2.
ChangelogEntryRow row_with(std::string commit, std::string headline, std::string files) {
    ChangelogEntryRow row;
    row.id = "e1";
    row.session_id = "s";
    row.headline = std::move(headline);
    row.category = "feature";
    row.commit_hash = std::move(commit);
    row.files_changed = std::move(files);
    row.lines_added = 4;
    row.lines_removed = 2;
    // Zero on purpose: reading raises it to 1, since an entry stands for at least one turn.
    row.repeat_count = 0;
    return row;
}

TEST(ChangelogEntryFromRow, RepairsOnlyTheKnownHistoricalHeadline) {
    std::string const nine = "Remove token-cost display from Claude CLI (control protocol)";
    // The repair needs both the known commit and the exact headline. It then rebuilds headline,
    // category, description, details and tools summary from the file list and line counts, so none
    // of the old wording survives.
    auto repaired = changelog_entry_from_row(row_with("1e40cb95abcd", nine, R"(["src/a.rs","src/b.rs"])"));
    EXPECT_EQ(repaired.headline, "Update src/a.rs and src/b.rs");
    EXPECT_EQ(repaired.category, "git");
    EXPECT_EQ(repaired.technical_details, "• src/a.rs\n• src/b.rs");
    EXPECT_EQ(repaired.tools_summary, "2 verified file(s), +4 / -2 lines (historical summary recovered)");
    EXPECT_EQ(repaired.description,
              "Recovered verified change metadata for 2 file(s); unsupported historical generated wording was removed.");
    EXPECT_EQ(repaired.repeat_count, 1);

    struct Case {
        char const* name;
        std::string commit;
        std::string headline;
    };
    // Each case breaks one condition: another first digit in the hash, a longer headline, or a
    // hash too short to identify the commit. The stored headline must then come back untouched.
    Case const kept[] = {
        {"another commit", "2e40cb95abcd", nine},
        {"one more word", "1e40cb95abcd", nine + " now"},
        {"short hash", "1e40cb9", nine},
    };
    for (auto const& c : kept)
        EXPECT_EQ(changelog_entry_from_row(row_with(c.commit, c.headline, "[]")).headline, c.headline) << c.name;
}

TEST(ChangelogEntryFromRow, UnreadableListsReadAsEmptyAndKeysKeepTheirOrder) {
    auto row = row_with("", "h", "not json");
    // Valid JSON, but the element lacks its line counts. The list then reads as empty and the rest
    // of the row is still usable.
    row.file_stats = R"([{"path":"a","status":"M"}])";
    auto entry = changelog_entry_from_row(row);
    EXPECT_TRUE(entry.files_changed.empty());
    EXPECT_TRUE(entry.file_stats.empty());
    EXPECT_EQ(entry.headline, "h");
    Json written = json::Writer<ProjectChangelogEntry>::write({entry, "My session"});
    std::vector<std::string> keys;
    for (auto const& [k, v] : written.items()) keys.push_back(k);
    // Comparing vectors pins the order of the keys as well as their names. sessionName comes after
    // the keys of the entry itself.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "timestamp", "headline", "description", "category",
                                              "filesChanged", "turnIndex", "technicalDetails", "toolsSummary",
                                              "linesAdded", "linesRemoved", "testsAdded", "commitHash", "branch",
                                              "fileStats", "repeatCount", "sessionName"}));
}

struct TurnDiffTest : test::StoreFixture {};

TEST_F(TurnDiffTest, EntriesWithoutTreesOrOfAnotherSession) {
    add_session("s");
    add_session("t");
    // The tree columns are left unset, as for a turn captured without a snapshot.
    exec("INSERT INTO changelog_entries (id, session_id, timestamp, headline, description) VALUES ('e', 's', 't', 'h', "
         "'d')");
    // Having no trees is not an error: the diff succeeds with no files and no base.
    auto empty = changelog_turn_diff(*db, "s", "e", dir.path().string());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->files.empty());
    EXPECT_FALSE(empty->base_sha);
    // The entry exists but belongs to "s". The lookup uses session and id together, so asking
    // through "t" fails instead of giving an empty diff.
    auto foreign = changelog_turn_diff(*db, "t", "e", dir.path().string());
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().starts_with("Database error: Load changelog entry failed: ")) << foreign.error();
    // Trees that the directory's repository does not hold give no files.
    exec("UPDATE changelog_entries SET base_tree = '4b825dc642cb6eb9a060e54bf8d69288fbee4904', snapshot_tree = "
         "'4b825dc642cb6eb9a060e54bf8d69288fbee4905'");
    auto elsewhere = changelog_turn_diff(*db, "s", "e", dir.path().string());
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(elsewhere->files.empty());
}

}  // namespace
}  // namespace ravel::changelog
