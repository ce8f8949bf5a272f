/*
 * Checks how list_bp_findings orders, matches and decodes stored findings by writing rows with raw
 * SQL and reading them back through it. The fixture's helper fixes every column but id, severity
 * and last_seen, so those decide the expected order. A second test stores one value of the wrong
 * type and expects an error in place of a partial list.
 */
#include "storage/browser_proof_index.h"

#include <gtest/gtest.h>

#include "feature_tables_support.h"

namespace ravel::test {
namespace {

struct BrowserProofIndexListing : ::testing::Test {
    OpenedDatabase db;

    void finding(std::string const& id, std::string const& severity, std::string const& last_seen) {
        // Arguments are spliced in unescaped, so they must hold no single quote.
        db.sql(fmt::format("INSERT INTO browser_proof_findings (id, project_path, journey_id, environment, severity, "
                           "status, first_detected, last_seen, commit_hash, session_id, summary_json, updated_at) "
                           "VALUES ('{}', '/p', 'j', 'e', '{}', 'new', 'a', '{}', NULL, 's', '\"text\"', 1)",
                           id, severity, last_seen));
    }
};

// Severities outside the five, the empty one and "info" share the last rank.
TEST_F(BrowserProofIndexListing, UnrankedSeveritiesShareTheLastRankNewestFirst) {
    finding("info-new", "info", "2026-03");
    finding("odd", "whatever", "2026-04");
    finding("empty", "", "2026-02");
    finding("low", "low", "2026-01");
    auto rows = list_bp_findings(*db.db, "/p").value();
    std::vector<std::string> ids;
    for (auto const& r : rows) ids.push_back(r.id);
    // "low" is the oldest row yet leads by rank; the rest follow by last_seen, 2026-04 down to
    // 2026-02.
    EXPECT_EQ(ids, (std::vector<std::string>{"low", "odd", "info-new", "empty"}));
    EXPECT_EQ(rows[0].summary, Json("text"));
    EXPECT_EQ(rows[0].commit_hash, std::nullopt);
    EXPECT_TRUE(list_bp_findings(*db.db, "/p/").value().empty());  // the path is matched exactly
}

TEST_F(BrowserProofIndexListing, OneBadRowFailsTheListing) {
    finding("good", "high", "b");
    // SQLite keeps a blob as a blob, so reading summary_json as text fails.
    db.sql("INSERT INTO browser_proof_findings (id, project_path, journey_id, environment, severity, status, "
           "first_detected, last_seen, summary_json, updated_at) VALUES ('f', '/p', 'j', 'e', 'high', 'new', 'a', 'b', "
           "x'00', 1)");
    auto rows = list_bp_findings(*db.db, "/p");
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().message().starts_with("Database error: Row iterate failed: Invalid column type Blob"))
        << rows.error().message();
}

}  // namespace
}  // namespace ravel::test
