/*
 * Checks how findings and runs are boiled down to counts, rates and one score from 0 to 100. Two
 * small builders make the records, compute_stats folds them with and without period bounds, and
 * health_score is tested alone first because a later expectation calls it. Rates that have nothing
 * to divide by must come back empty, not as zero.
 */
#include "monitoring/stats.h"

#include <gtest/gtest.h>

namespace ravel::monitoring {
namespace {

MonitorFinding finding(std::string status, std::string severity, std::int64_t first_seen, std::int64_t updated_at,
                       std::string session = "", std::string branch = "") {
    MonitorFinding f;
    f.status = std::move(status);
    f.severity = std::move(severity);
    f.first_seen = first_seen;
    f.updated_at = updated_at;
    f.session_id = std::move(session);
    f.fix_branch = std::move(branch);
    return f;
}

MonitorRun run(std::int64_t total, std::int64_t failed) {
    MonitorRun r;
    r.sources_total = total;
    r.sources_failed = failed;
    return r;
}

TEST(HealthScore, WeightsAndClamping) {
    EXPECT_DOUBLE_EQ(health_score(1, 0, 1), 100.0);
    EXPECT_DOUBLE_EQ(health_score(0, 1, 0), 0.0);
    // These values fit weights of 50, 30 and 20, with the middle input counting against the score:
    // 40 + 22.5 + 10 = 72.5.
    EXPECT_DOUBLE_EQ(health_score(0.8, 0.25, 0.5), 72.5);
    EXPECT_DOUBLE_EQ(health_score(2, -1, 5), 100.0);
}

TEST(MonitorStatsTest, PeriodCountsResolutionAndScanHealth) {
    std::vector<MonitorFinding> const findings = {
        finding("new", "critical", 100, 100),
        finding("regressed", "error", 50, 150, "s"),
        finding("resolved", "error", 100, 110, "s", "fix/1"),
        finding("resolved", "error", 100, 110),
        finding("resolved", "error", 100, 111),
        finding("resolved", "error", 200, 150),  // updated before first seen: adds 0
        finding("ignored", "critical", 10, 10),
    };
    // Two findings have a session and one of these is resolved with a branch, hence the rate of
    // 0.5; the mean time is an integer division, 31 / 4 = 7.
    auto all = compute_stats(findings, {run(10, 2)}, std::nullopt, std::nullopt);
    EXPECT_EQ(all.open, 2u);
    EXPECT_EQ(all.open_critical, 1u);
    EXPECT_EQ(all.new_in_period, 7u);
    EXPECT_EQ(all.resolved_in_period, 4u);
    EXPECT_EQ(all.mttr_secs, (10 + 10 + 11 + 0) / 4);
    EXPECT_DOUBLE_EQ(*all.fix_success_rate, 0.5);
    EXPECT_DOUBLE_EQ(*all.scan_health, 0.8);
    EXPECT_EQ(all.regressions_in_period, 1u);
    EXPECT_DOUBLE_EQ(*all.health_score, health_score(0.8, 0.5, 0.5));

    // Both bounds count: first_seen 100 is in, and updated_at 110 is in while 111 is out.
    auto window = compute_stats(findings, {}, 100, 110);
    EXPECT_EQ(window.new_in_period, 4u);
    EXPECT_EQ(window.resolved_in_period, 2u);
    EXPECT_FALSE(window.scan_health);
    EXPECT_FALSE(window.health_score);

    auto none = compute_stats({}, {run(10, 2)}, std::nullopt, std::nullopt);
    EXPECT_NEAR(*none.health_score, 90.0, 1e-9);
    EXPECT_FALSE(none.mttr_secs);
    EXPECT_FALSE(none.fix_success_rate);
    auto json = json::Writer<MonitorStats>::write(none);
    EXPECT_TRUE(json["mttrSecs"].is_null());
    // The writer must keep its own field order; sorted keys would put mttrSecs before open.
    EXPECT_EQ(json.begin().key(), "open");
}

}  // namespace
}  // namespace ravel::monitoring
