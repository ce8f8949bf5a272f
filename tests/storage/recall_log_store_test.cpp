// The Recall counts and logs: own vault only, harvests joined to their
// note's slug, unreadable rows left out, newest first.
#include "storage/recall_log_store.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace ravel {
namespace {

using test::value_of;

struct RecallLogStore : test::StoreFixture {};

TEST_F(RecallLogStore, CountsAndListsOfOneProject) {
    EXPECT_EQ(value_of(count_recall_notes(*db, "/p")), 0);
    EXPECT_TRUE(value_of(recall_notes_by_type(*db, "/p")).empty());
    exec("INSERT INTO recall_vaults (id, project_path, vault_path, is_meta, created_at) VALUES "
         "(1, '/p', '/v', 0, 't'), (2, '/p', '/m', 1, 't');"
         "INSERT INTO recall_notes (id, vault_id, note_id, type, title, discovered_at, last_verified_at, file_path, "
         "body_hash) VALUES (10, 1, 'n-a', 'decision', 't', 't', 't', 'f', 'h'), "
         "(11, 1, 'n-b', 'decision', 't', 't', 't', 'f', 'h'), (12, 2, 'meta', 'decision', 't', 't', 't', 'f', 'h');"
         "INSERT INTO recall_harvests (project_path, commit_hash, occurred_at, note_id, cost_usd) VALUES "
         "('/p', 'c1', '2024-01-01', 10, 0.5), ('/p', 'c2', '2024-01-02', NULL, NULL), "
         "('/p', 'c3', '2024-01-03', NULL, 'not a number'), ('/q', 'c4', '2024-01-04', NULL, NULL);");
    EXPECT_EQ(value_of(count_recall_notes(*db, "/p")), 2);
    auto by_type = value_of(recall_notes_by_type(*db, "/p"));
    ASSERT_EQ(by_type.size(), 1u);
    EXPECT_EQ(by_type[0], std::make_pair(std::string("decision"), std::int64_t{2}));
    EXPECT_EQ(value_of(count_recall_harvests(*db, "/p")), 3);
    auto harvests = value_of(list_recall_harvests(*db, "/p", 10));
    ASSERT_EQ(harvests.size(), 2u);  // the row with a textual cost is left out
    EXPECT_EQ(harvests[0].commit_hash, "c2");
    EXPECT_FALSE(harvests[0].note_slug);
    EXPECT_EQ(harvests[1].note_slug, "n-a");
    EXPECT_EQ(value_of(list_recall_harvests(*db, "/p", 2)).size(), 1u);  // the newest of the two is unreadable
}

// A row whose last column cannot be read is left out, and the texts read
// from its earlier columns (longer than a string's inline buffer) are freed
// with it, as a leak check sees.
TEST_F(RecallLogStore, AnUnreadableRowIsLeftOutWithWhatWasReadOfIt) {
    std::string const long_text(200, 'x');
    exec("INSERT INTO recall_harvests (project_path, commit_hash, occurred_at, fidelity_status, model_used, cost_usd) "
         "VALUES ('/p', '" + long_text + "', '" + long_text + "', '" + long_text + "', '" + long_text +
         "', 'not a number');"
         "INSERT INTO recall_enrichments (project_path, occurred_at, user_prompt_summary, notes_injected, model_used, "
         "cost_usd) VALUES ('/p', '" + long_text + "', '" + long_text + "', '" + long_text + "', '" + long_text +
         "', 'not a number');");
    EXPECT_TRUE(value_of(list_recall_harvests(*db, "/p", 10)).empty());
    EXPECT_TRUE(value_of(list_recall_enrichments(*db, "/p", 10)).empty());
}

}  // namespace
}  // namespace ravel
