#include "storage/browser_proof_index.h"

#include <gtest/gtest.h>

#include "feature_tables_support.h"

namespace ravel::test {
namespace {

struct BrowserProofIndexTest : ::testing::Test {
    OpenedDatabase db;
    BrowserProofIndex index{*db.db};

    void run(std::string const& id, std::string const& project, std::string const& started, std::string const& summary) {
        db.sql(fmt::format("INSERT INTO browser_proof_runs (id, project_path, environment, run_type, status, "
                           "started_at, finished_at, commit_hash, summary_json, updated_at) "
                           "VALUES ('{}', '{}', 'e', 'smoke', 'passed', {}, NULL, 'c', '{}', 1)",
                           id, project, started, summary));
    }
    void finding(std::string const& id, std::string const& severity, std::string const& last_seen,
                 std::string const& summary = "{}") {
        db.sql(fmt::format("INSERT INTO browser_proof_findings (id, project_path, journey_id, environment, severity, "
                           "status, first_detected, last_seen, commit_hash, session_id, summary_json, updated_at) "
                           "VALUES ('{}', '/p', 'j', 'e', '{}', 'new', 'a', '{}', NULL, 's', '{}', 1)",
                           id, severity, last_seen, summary));
    }
};

TEST_F(BrowserProofIndexTest, RunsNewestFirstWithUnstartedLast) {
    run("old", "/p", "'2026-01-01'", "{\"n\":1}");
    run("unstarted", "/p", "NULL", "not json");
    run("new", "/p", "'2026-02-01'", "\"text\"");
    run("elsewhere", "/p/", "'2026-03-01'", "{}");
    auto rows = index.list_bp_runs("/p").value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "new");
    EXPECT_EQ(rows[0].summary, Json("text"));
    EXPECT_EQ(rows[1].id, "old");
    EXPECT_EQ(rows[2].id, "unstarted");
    EXPECT_EQ(rows[2].started_at, std::nullopt);
    EXPECT_EQ(rows[2].summary, Json(nullptr));
}

TEST_F(BrowserProofIndexTest, FindingsBySeverityRankThenNewest) {
    finding("info-new", "info", "2026-03");
    finding("low", "low", "2026-01");
    finding("odd", "whatever", "2026-04");
    finding("blocking", "blocking", "2026-01");
    finding("high-old", "high", "2026-01", "broken");
    finding("high-new", "high", "2026-02");
    finding("empty", "", "2026-02");
    auto rows = index.list_bp_findings("/p").value();
    std::vector<std::string> ids;
    for (auto const& r : rows) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"blocking", "high-new", "high-old", "low", "odd", "info-new", "empty"}));
    EXPECT_EQ(rows[2].summary, Json(nullptr));
    EXPECT_EQ(rows[0].commit_hash, std::nullopt);
    EXPECT_EQ(rows[0].session_id, std::optional<std::string>("s"));
}

TEST_F(BrowserProofIndexTest, OneBadRowFailsTheListing) {
    db.sql("INSERT INTO browser_proof_findings (id, project_path, journey_id, environment, severity, status, "
           "first_detected, last_seen, summary_json, updated_at) VALUES ('f', '/p', 'j', 'e', 'high', 'new', 'a', 'b', "
           "x'00', 1)");
    auto rows = index.list_bp_findings("/p");
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().message().starts_with("Database error: Row iterate failed: Invalid column type Blob"))
        << rows.error().message();
}

}  // namespace
}  // namespace ravel::test
