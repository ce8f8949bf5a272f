/*
 * Checks the store's bookkeeping tables: compilations, citations, session metrics, token budgets,
 * jobs and pruning. Most tests call the database handle and then read the tables back with plain
 * SQL, which also shows rows and counters that the return values hide. The daily usage table links
 * several of them, because compilations, deliveries, citation use and token reservations all add
 * to the row for the current day. Rows that need a chosen date are inserted directly with SQL,
 * since the recording calls stamp the current time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/time_format.h"
#include "project_context/storage/store_fixture.h"

namespace ravel::project_context::storage {
namespace {

// The first ten characters of the timestamp are its date, the form used in the day column.
std::string today() { return now_iso().substr(0, 10); }

std::string days_ago(int days) {
    return rfc3339_millis_z(std::chrono::system_clock::now() - std::chrono::hours(24) * days).substr(0, 10);
}

class Bookkeeping : public PcStoreTest {
protected:
    // Builds a record whose reason is only a candidate: the status decides which column receives
    // it, if any.
    CompilationRecord compilation(std::string id, std::string status, std::optional<std::string> reason = {}) {
        CompilationRecord r;
        r.id = std::move(id);
        r.status = std::move(status);
        r.reason = std::move(reason);
        r.sources = {"generic", "git"};
        r.task_type = TaskType::Configuration;
        r.risk = RiskLevel::High;
        return r;
    }
};

TEST_F(Bookkeeping, CompilationsCountIntoTheirDay) {
    ASSERT_TRUE(db_->record_compilation("p", "w", compilation("c1", "abstained", "no_coverage")));
    ASSERT_TRUE(db_->record_compilation("p", "w", compilation("c2", "unavailable", "storage")));
    ASSERT_TRUE(db_->record_compilation("p", "w", compilation("c3", "compiled", "ignored")));
    // An abstained record keeps its reason as the abstention reason, an unavailable one as the
    // error class, and a compiled one drops it. IFNULL is needed because joining text with NULL
    // gives NULL in SQLite, which would hide the other columns.
    EXPECT_EQ(scalar("SELECT abstention_reason || '|' || IFNULL(error_class, 'NULL') || '|' || task_type || '|' || risk "
                     "|| '|' || source_mix FROM pc_compilations WHERE id = 'c1'"),
              R"(no_coverage|NULL|configuration|high|["generic","git"])");
    EXPECT_EQ(scalar("SELECT IFNULL(abstention_reason, 'NULL') || '|' || error_class FROM pc_compilations WHERE id = 'c2'"),
              "NULL|storage");
    EXPECT_EQ(scalar("SELECT IFNULL(abstention_reason, 'NULL') || IFNULL(error_class, 'NULL') FROM pc_compilations "
                     "WHERE id = 'c3'"),
              "NULLNULL");
    // Kept as a string so that the same counters can be read again after each later step.
    std::string const day_row = fmt::format(
        "SELECT packets_compiled || '|' || abstentions || '|' || unavailable || '|' || injected_chars FROM pc_usage "
        "WHERE day = '{}'",
        today());
    EXPECT_EQ(scalar(day_row), "1|1|1|0");
    // Reusing the id c1 fails, and the failed call must not raise the day's counters either.
    EXPECT_FALSE(db_->record_compilation("p", "w", compilation("c1", "compiled")));
    EXPECT_EQ(scalar(day_row), "1|1|1|0");

    // A delivery of zero characters is accepted and adds nothing; the next one brings the total to
    // 250.
    ASSERT_TRUE(db_->record_automatic_delivery("p", "w", 0));
    ASSERT_TRUE(db_->record_automatic_delivery("p", "w", 250));
    EXPECT_EQ(scalar(day_row), "1|1|1|250");
    EXPECT_EQ(db_->usage_30d("p"), (UsageStats{1, 1, 0}));
}

TEST_F(Bookkeeping, CitationsAreIssuedOnceAndUsedOnce) {
    std::vector<Citation> citations;
    // Of 600 citations, one repeats the id e0 and one has a blank id. The result of 498 shows that
    // the list is cut to 500 first and filtered afterwards; filtering first would have left 500.
    for (int i = 0; i < 600; ++i) citations.push_back(Citation{fmt::format("e{}", i), "a.rs", {}, 3, {}});
    citations[1].id = "e0";
    citations[2].id = "  ";
    EXPECT_EQ(*db_->record_packet_citations("p", "w", "packet-1", citations), 498U);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_citations"), "498");
    // The minimum is 1 only if every id has the prefix.
    EXPECT_EQ(scalar("SELECT MIN(id LIKE 'citation-%') FROM pc_citations"), "1");
    citations[0].path = "b.rs";
    // Issuing e0 again for the same packet is accepted, and the stored path becomes the new one.
    EXPECT_EQ(*db_->record_packet_citations("p", "w", "packet-1", {citations[0]}), 1U);
    EXPECT_EQ(scalar("SELECT path FROM pc_citations WHERE evidence_id = 'e0'"), "b.rs");
    // An empty project key stores nothing and reports zero instead of an error.
    EXPECT_EQ(*db_->record_packet_citations("", "w", "packet-1", citations), 0U);

    // The repeated e0 counts once and the id that was never issued is ignored, leaving e0 and e3.
    EXPECT_EQ(*db_->record_observed_citation_usage("p", "w", "packet-1", {"e0", "e0", "e3", "never"}), 2U);
    // e0 is already marked as used, so a second report adds nothing and the daily counter stays at
    // 2.
    EXPECT_EQ(*db_->record_observed_citation_usage("p", "w", "packet-1", {"e0"}), 0U);
    EXPECT_EQ(scalar(fmt::format("SELECT citations_used FROM pc_usage WHERE day = '{}'", today())), "2");
    EXPECT_EQ(db_->usage_30d("p").citations_used, 2U);
}

TEST_F(Bookkeeping, SessionMetricsReplaceTheSessionsRows) {
    SessionMetrics metrics;
    metrics.session_id = "s1";
    metrics.total_project_context_tokens = UINT64_MAX;
    metrics.rework_turns = 3;
    // Sixteen metrics are written without the two optional times. Setting both of them below makes
    // it eighteen.
    EXPECT_EQ(*db_->record_session_metrics("p", "w", metrics), 16U);
    metrics.time_to_first_edit_ms = 1200;
    metrics.time_to_first_green_ms = 5000;
    EXPECT_EQ(*db_->record_session_metrics("p", "w", metrics), 18U);
    // 18 rows and not 16 + 18 = 34: the second call replaced what the first one stored for this
    // session.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_telemetry"), "18");
    EXPECT_EQ(scalar("SELECT DISTINCT bucket FROM pc_telemetry"), "session:s1");
    EXPECT_EQ(scalar("SELECT value FROM pc_telemetry WHERE metric = 'session.rework_turns'"), "3.0");
    // The largest unsigned value does not fit a signed 64-bit integer, so it is held at that
    // type's maximum before being stored as a floating-point number. Comparing inside SQL avoids
    // depending on how such a number is printed.
    EXPECT_EQ(scalar("SELECT value = 9223372036854775807.0 FROM pc_telemetry "
                     "WHERE metric = 'session.total_project_context_tokens'"),
              "1");
    EXPECT_EQ(scalar("SELECT MIN(expires_at > recorded_at) FROM pc_telemetry"), "1");
    metrics.session_id = " ";
    EXPECT_EQ(*db_->record_session_metrics("p", "w", metrics), 0U);
}

TEST_F(Bookkeeping, TokenReservationsShareTheDailyBudgetAcrossWorkspaces) {
    EXPECT_TRUE(*db_->try_reserve_ai_tokens("p", "A", 600, 1000));
    // The budget is summed over the project's workspaces: 600 + 500 would exceed 1,000, while the
    // 400 below lands exactly on the limit and is granted.
    EXPECT_FALSE(*db_->try_reserve_ai_tokens("p", "B", 500, 1000));
    EXPECT_TRUE(*db_->try_reserve_ai_tokens("p", "B", 400, 1000));
    EXPECT_EQ(scalar("SELECT ai_tokens_used FROM pc_usage WHERE workspace_key = 'B'"), "400");
    EXPECT_FALSE(*db_->try_reserve_ai_tokens("p", "B", 1001, 1000));
    // The total stands at exactly 1,000, so a request for zero would fit. It is refused by a rule
    // of its own.
    EXPECT_FALSE(*db_->try_reserve_ai_tokens("p", "B", 0, 1000));
    EXPECT_FALSE(*db_->try_reserve_ai_tokens("p", "B", 1, 0));
    // Refunding more than the 400 reserved stops at zero, so a workspace cannot gain extra budget
    // that way.
    ASSERT_TRUE(db_->refund_ai_tokens("p", "B", 5000));
    EXPECT_EQ(scalar("SELECT ai_tokens_used FROM pc_usage WHERE workspace_key = 'B'"), "0");
    // A refund for a workspace without a usage row succeeds but does not create one.
    ASSERT_TRUE(db_->refund_ai_tokens("p", "C", 10));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_usage WHERE workspace_key = 'C'"), "0");
}

TEST_F(Bookkeeping, ConcurrentReservationsFromTwoHandlesNeverOverGrant) {
    auto other = PcDatabase::open(dir_ / "s.sqlite3");
    ASSERT_TRUE(other);
    std::atomic<int> granted{0};
    std::atomic<int> failed{0};
    // Errors are counted apart from refusals: a refusal is the expected answer once the budget is
    // spent, whereas an error would mean that contention between the handles reached the caller.
    auto reserve = [&](PcDatabase& db, std::string ws) {
        for (int i = 0; i < 30; ++i) {
            auto r = db.try_reserve_ai_tokens("p", ws, 10, 200);
            if (!r) ++failed;
            else if (*r) ++granted;
        }
    };
    std::thread a([&] { reserve(*db_, "A"); });
    std::thread b([&] { reserve(**other, "B"); });
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0);
    // The threads ask for 60 * 10 = 600 tokens against a budget of 200, so exactly 20 requests may
    // succeed. A total read and then updated in separate steps could grant more.
    EXPECT_EQ(granted.load(), 20);
    EXPECT_EQ(scalar("SELECT SUM(ai_tokens_used) FROM pc_usage"), "200");
}

TEST_F(Bookkeeping, UsageWindowJobsAndPrune) {
    ASSERT_TRUE(raw_.execute_batch(fmt::format(
        "INSERT INTO pc_usage (project_key, workspace_key, day, packets_compiled) VALUES "
        "('p', 'a', '{}', 1), ('p', 'b', '{}', 10), ('', '', '{}', 100), ('q', '', '{}', 1000);",
        days_ago(30), days_ago(31), today(), today())));
    // The row from 30 days ago still counts and the one from 31 days ago does not. Rows with an
    // empty project key are included as well, so the sum is 1 + 100; project q stays out.
    EXPECT_EQ(db_->usage_30d("p").packets_compiled, 101U);

    ASSERT_TRUE(raw_.execute_batch(
        "INSERT INTO pc_jobs (job_id, project_key, kind, outcome, duration_ms, started_at, finished_at) VALUES "
        "('j1', 'p', 'initial', 'done', -5, '2026-01-01T00:00:00.000Z', NULL), "
        "('j2', 'p', 'incremental', 'cancelled', 7, '2026-01-02T00:00:00.000Z', '2026-01-02T00:00:01.000Z');"));
    // A limit of zero is raised to one, and the job that started last comes first.
    auto jobs = db_->recent_jobs("p", 0);
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_EQ(jobs[0].job_id, "j2");
    jobs = db_->recent_jobs("p", 10);
    ASSERT_EQ(jobs.size(), 2U);
    // The stored duration of -5 is read as 0, since the field is unsigned. The missing finish time
    // becomes an empty optional.
    EXPECT_EQ(jobs[1].duration_ms, 0U);
    EXPECT_FALSE(jobs[1].finished_at);

    std::string const old_time = rfc3339_millis_z(std::chrono::system_clock::now() - std::chrono::hours(30));
    std::string const future = rfc3339_millis_z(std::chrono::system_clock::now() + std::chrono::hours(24 * 40));
    std::string const past = rfc3339_millis_z(std::chrono::system_clock::now() - std::chrono::hours(1));
    ASSERT_TRUE(raw_.execute_batch(fmt::format(
        "INSERT INTO pc_compilations (id, project_key, created_at) VALUES ('old', 'p', '{0}');"
        "INSERT INTO pc_compilations (id, project_key, created_at, packet_text, expires_at) VALUES "
        "('new', 'p', '{1}', 'packet', '{1}');"
        "INSERT INTO pc_citations (id, project_key, compilation_id, created_at) VALUES ('c-old', 'p', 'old', '{2}');"
        "INSERT INTO pc_packet_items (id, project_key, compilation_id) VALUES ('i-old', 'p', 'old');"
        "INSERT INTO pc_telemetry (project_key, metric, expires_at, recorded_at) VALUES ('p', 'm', '{3}', '{0}');",
        old_time, past, now_iso(), future)));
    // Zero is not taken literally: the hour-old compilation survives while the 30-hour-old one
    // goes.
    auto pruned = db_->prune_expired(0);
    ASSERT_TRUE(pruned);
    // The five changes are the old compilation, its citation, its packet item, the telemetry row,
    // and the expired packet text cleared from the surviving compilation. The citation goes with
    // its compilation although it was created just now, and the telemetry goes by its recording
    // time although its expiry lies 40 days ahead.
    EXPECT_EQ(*pruned, 5U);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_compilations"), "1");
    EXPECT_EQ(scalar("SELECT IFNULL(packet_text, 'NULL') FROM pc_compilations"), "NULL");
    // The helper returns text, so the plus signs join three counts of "0" into "000".
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_citations") + scalar("SELECT COUNT(*) FROM pc_packet_items") +
                  scalar("SELECT COUNT(*) FROM pc_telemetry"),
              "000");
}

}  // namespace
}  // namespace ravel::project_context::storage
