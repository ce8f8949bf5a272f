#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/usage_window_store.h"
#include "store_fixture.h"

namespace ravel::test {
namespace {

struct UsageWindowStoreTest : StoreFixture {
    std::vector<std::string> account_rows() {
        return query(
            "SELECT scope_id, window_type, window_duration_mins, window_label, used_percent, remaining_percent, "
            "resets_at, credits_unlimited, warning, updated_at FROM account_usage_windows "
            "ORDER BY scope_id, window_type, window_duration_mins");
    }
};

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
    expect_ok(upsert_usage_window(*db, "claude_code", "five_hour", 1500, 11));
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
    AccountUsageWindow labelled = usage_report(40, 1000, 1);
    labelled.window_label = "L";
    labelled.credits_unlimited = true;

    AccountUsageWindow later_absent_figures = usage_report(std::nullopt, 1030, 5);
    later_absent_figures.warning = true;
    AccountUsageWindow new_window_lower = usage_report(10, 1100, 6);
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
    EXPECT_EQ(account_rows().front(), "''|'five_hour'|-1|NULL|5|80|1000|NULL|0|1");
}

}  // namespace
}  // namespace ravel::test
