/*
 * Checks how usage reports are stored, merged, listed and replaced, mostly by comparing raw table
 * rows rendered as text. One table keeps a reset time per agent and window type; the other keeps
 * full figures per agent, scope, window type and length. Single reports go through an upsert that
 * weighs them against the stored row, while a replace swaps an agent's whole set without that
 * weighing. Tests build their reports with usage_report and then adjust fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/usage_window_store.h"
#include "store_fixture.h"

namespace ravel::test {
namespace {

// The rows leave out agent_id, so account_rows suits tests with a single agent. Sorting by length
// puts -1, the stored form of an absent length, ahead of real lengths.
struct UsageWindowStoreTest : StoreFixture {
    std::vector<std::string> account_rows() {
        return query(
            "SELECT scope_id, window_type, window_duration_mins, window_label, used_percent, remaining_percent, "
            "resets_at, credits_unlimited, warning, updated_at FROM account_usage_windows "
            "ORDER BY scope_id, window_type, window_duration_mins");
    }
};

// The remaining share is worked out once, here. A test that later changes used_percent keeps the
// old remainder: a report built with 20 and set to 30 is stored as 30 used and 80 remaining.
AccountUsageWindow usage_report(std::optional<double> used, std::optional<double> resets, std::int64_t at) {
    AccountUsageWindow w;
    w.agent_id = "claude_code";
    w.window_type = "five_hour";
    w.window_duration_mins = 300;
    w.used_percent = used;
    if (used) w.remaining_percent = 100 - *used;
    w.resets_at = resets;
    w.updated_at = at;
    return w;
}

TEST_F(UsageWindowStoreTest, AStoredResetTimeNeverMovesBack) {
    expect_ok(upsert_usage_window(*db, "claude_code", "five_hour", 2000, 10));
    // The earlier reset 1500 loses to the stored 2000, but updated_at still advances to 11.
    expect_ok(upsert_usage_window(*db, "claude_code", "five_hour", 1500, 11));
    // Reset times are compared within one agent: 100 is stored for codex despite the 2000 held for
    // claude_code.
    expect_ok(upsert_usage_window(*db, "codex", "five_hour", 100, 12));
    EXPECT_EQ(query("SELECT agent_id, window_type, resets_at, updated_at FROM usage_windows ORDER BY agent_id"),
              (std::vector<std::string>{"'claude_code'|'five_hour'|2000|11", "'codex'|'five_hour'|100|12"}));
}

TEST_F(UsageWindowStoreTest, ReportsMergeIntoTheirWindow) {
    struct Case {
        char const* name;
        AccountUsageWindow report;
        char const* row;  // the row after the report, over the stored 40 % window resetting at 1000 with label "L"
    };
    // The reports below give neither label nor credits_unlimited, so each expected row still shows
    // 'L' and 1 from this one.
    AccountUsageWindow labelled = usage_report(40, 1000, 1);
    labelled.window_label = "L";
    labelled.credits_unlimited = true;

    AccountUsageWindow later_absent_figures = usage_report(std::nullopt, 1030, 5);
    later_absent_figures.warning = true;
    AccountUsageWindow new_window_lower = usage_report(10, 1100, 6);
    // A reset slightly past the stored 1000, such as 1010, still counts as the same window, where
    // a lower figure is ignored; 1100 starts a new window, where 10 may replace 40; 900 belongs to
    // an older one. An ignored report changes nothing at all, so reset and updated_at stay 1000
    // and 1.
    Case const cases[] = {
        {"an older window is ignored", usage_report(90, 900, 2), "''|'five_hour'|300|'L'|40|60|1000|1|0|1"},
        {"a lower figure in the same window is ignored", usage_report(30, 1010, 3),
         "''|'five_hour'|300|'L'|40|60|1000|1|0|1"},
        {"a higher figure in the same window applies", usage_report(55, 1030, 4),
         "''|'five_hour'|300|'L'|55|45|1030|1|0|4"},
        {"absent figures keep the stored ones; the warning stays set", later_absent_figures,
         "''|'five_hour'|300|'L'|40|60|1030|1|1|5"},
        {"a new window replaces the figures, even lower ones", new_window_lower,
         "''|'five_hour'|300|'L'|10|90|1100|1|0|6"},
        {"a report without a reset applies as the same window", usage_report(70, std::nullopt, 7),
         "''|'five_hour'|300|'L'|70|30|1000|1|0|7"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs the same starting row. Without the delete, the window resetting at 1100
        // would still be stored when the next case expects 1000.
        exec("DELETE FROM account_usage_windows");
        expect_ok(upsert_account_usage_window(*db, labelled));
        expect_ok(upsert_account_usage_window(*db, c.report));
        EXPECT_EQ(account_rows(), std::vector<std::string>{c.row});
    }
}

TEST_F(UsageWindowStoreTest, AnAbsentLengthTakesTheOneStoredLengthAndABlankScopeIsEmpty) {
    AccountUsageWindow report = usage_report(20, 1000, 1);
    report.scope_id = "  ";
    expect_ok(upsert_account_usage_window(*db, report));
    // With one five_hour row stored, a report without a length goes to that row, so the table
    // still holds a single row of length 300.
    report.window_duration_mins.reset();
    report.used_percent = 30;
    expect_ok(upsert_account_usage_window(*db, report));
    EXPECT_EQ(account_rows(), std::vector<std::string>{"''|'five_hour'|300|NULL|30|80|1000|NULL|0|1"});

    // Two known lengths: the report goes to the unknown-length row.
    report.window_duration_mins = 60;
    expect_ok(upsert_account_usage_window(*db, report));
    report.window_duration_mins.reset();
    report.used_percent = 5;
    expect_ok(upsert_account_usage_window(*db, report));
    // With 60 and 300 both stored there is no single length to take, so a third row appears under
    // -1 and sorts first. Its remainder is still the 80 worked out from the original 20.
    EXPECT_EQ(account_rows().front(), "''|'five_hour'|-1|NULL|5|80|1000|NULL|0|1");
}

TEST_F(UsageWindowStoreTest, ListingReadsTheStoredFormsBack) {
    // An empty table is a successful, empty list rather than an error.
    EXPECT_TRUE(list_account_usage_windows(*db).value().empty());
    // The fractional reset must survive the round trip, and the padded scope must come back
    // trimmed to "team".
    AccountUsageWindow scoped = usage_report(12.5, 1700000000.9, 9);
    scoped.scope_id = "  team ";
    scoped.credits_balance = "4.20";
    scoped.credits_unlimited = false;
    scoped.warning = true;
    AccountUsageWindow unknown_length = usage_report(std::nullopt, std::nullopt, 8);
    unknown_length.window_duration_mins = -5;  // stored as given, read back as absent
    AccountUsageWindow other_type = usage_report(1, 5, 7);
    other_type.window_type = "daily";
    other_type.window_duration_mins.reset();
    for (auto const& w : {scoped, unknown_length, other_type}) expect_ok(upsert_account_usage_window(*db, w));

    auto rows = list_account_usage_windows(*db).value();
    ASSERT_EQ(rows.size(), 3u);
    // Within the empty scope by stored length (-5 before -1), then by type.
    EXPECT_EQ(rows[0].window_type, "five_hour");
    EXPECT_EQ(rows[0].window_duration_mins, std::nullopt);
    EXPECT_EQ(rows[0].used_percent, std::nullopt);
    // Absent credits_unlimited stays distinct from the explicit false in the last row.
    EXPECT_EQ(rows[0].credits_unlimited, std::nullopt);
    // A missing scope is stored as an empty string and turned back into an absent one when listed.
    EXPECT_EQ(rows[0].scope_id, std::nullopt);
    EXPECT_EQ(rows[1].window_type, "daily");
    EXPECT_EQ(rows[1].window_duration_mins, std::nullopt);
    EXPECT_EQ(rows[2].scope_id, "team");
    EXPECT_EQ(rows[2].window_duration_mins, 300);
    EXPECT_EQ(rows[2].resets_at, 1700000000.9);
    EXPECT_EQ(rows[2].credits_balance, "4.20");
    EXPECT_EQ(rows[2].credits_unlimited, false);
    EXPECT_TRUE(rows[2].warning);
    EXPECT_EQ(rows[2].updated_at, 9);
}

TEST_F(UsageWindowStoreTest, ReplaceMakesTheListTheAgentsWholeSet) {
    expect_ok(upsert_account_usage_window(*db, usage_report(80, 1000, 1)));
    AccountUsageWindow codex = usage_report(50, 1000, 1);
    codex.agent_id = "codex";
    expect_ok(upsert_account_usage_window(*db, codex));

    // A lower figure and an earlier reset replace the stored row: no merge rule.
    AccountUsageWindow first = usage_report(60, 500, 2);
    // Same agent, scope, type and length as the entry before it. The later entry of the list wins,
    // leaving 20 and 400, and the duplicate is no error.
    AccountUsageWindow same_key = usage_report(20, 400, 3);
    AccountUsageWindow weekly = usage_report(5, 9000, 3);
    weekly.window_type = "seven_day";
    weekly.window_duration_mins.reset();
    expect_ok(replace_account_usage_windows(*db, "claude_code", {first, same_key, weekly}));
    EXPECT_EQ(query("SELECT agent_id, window_type, window_duration_mins, used_percent, resets_at "
                    "FROM account_usage_windows ORDER BY agent_id, window_type"),
              (std::vector<std::string>{"'claude_code'|'five_hour'|300|20|400", "'claude_code'|'seven_day'|-1|5|9000",
                                        "'codex'|'five_hour'|300|50|1000"}));

    // An empty list clears the agent's rows and leaves those of codex alone.
    expect_ok(replace_account_usage_windows(*db, "claude_code", {}));
    EXPECT_EQ(query("SELECT agent_id FROM account_usage_windows"), std::vector<std::string>{"'codex'"});
}

TEST_F(UsageWindowStoreTest, AFailedReplaceKeepsThePreviousRows) {
    expect_ok(upsert_account_usage_window(*db, usage_report(80, 1000, 1)));
    // The trigger refuses just the second entry of the list, so the replace fails although its
    // first entry is acceptable.
    exec("CREATE TRIGGER refuse_daily BEFORE INSERT ON account_usage_windows WHEN NEW.window_type = 'daily' "
         "BEGIN SELECT RAISE(ABORT, 'no daily'); END");
    AccountUsageWindow daily = usage_report(1, 1, 2);
    daily.window_type = "daily";
    auto replaced = replace_account_usage_windows(*db, "claude_code", {usage_report(5, 5, 2), daily});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), "Database error: Insert account_usage_window: no daily");
    // The old 80 is still there and the acceptable 5 is not, so deletion and inserts take effect
    // together or not at all.
    EXPECT_EQ(query("SELECT used_percent FROM account_usage_windows"), std::vector<std::string>{"80"});
}

}  // namespace
}  // namespace ravel::test
