// A database file with helpers to plant Team runs, sessions and ledger rows,
// count rows and make one statement fail, for the Team store tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "store_fixture.h"
#include "storage/team_rows.h"
#include "storage/team_turns.h"

namespace ravel::test {

/// The smallest unsigned value an SQLite INTEGER cannot hold.
inline constexpr std::uint64_t kTooBig = std::uint64_t{1} << 63;

struct TeamFixture : StoreFixture {
    /// A run row with its open control row, status and lead as given.
    void add_run(std::string const& id, std::string const& lead = "lead", std::string const& status = "running",
                 std::int64_t created_at = 1000, std::int64_t multiplier = 3) {
        storage::TeamRunRow run{id, lead, "/p", "/p", multiplier, status, "advisory", "{}", created_at, std::nullopt};
        ASSERT_TRUE(storage::insert_team_run(*db, run));
    }

    /// The number of rows a query yields.
    std::size_t count(std::string const& sql) { return query(sql).size(); }

    /// The single value of a query ("" when it yields no row).
    std::string value(std::string const& sql) {
        auto rows = query(sql);
        return rows.empty() ? "" : rows.front();
    }

    /// Makes every insert into table whose `when` condition holds fail with
    /// "planted failure" (an SQLite trigger), to prove a rollback.
    void fail_insert(std::string const& table, std::string const& when = "1") {
        exec("CREATE TRIGGER fail_" + table + " BEFORE INSERT ON " + table + " WHEN " + when +
             " BEGIN SELECT RAISE(ABORT, 'planted failure'); END");
    }

    /// As fail_insert for updates.
    void fail_update(std::string const& table, std::string const& when = "1") {
        exec("CREATE TRIGGER fail_update_" + table + " BEFORE UPDATE ON " + table + " WHEN " + when +
             " BEGIN SELECT RAISE(ABORT, 'planted failure'); END");
    }

    /// An active root turn of session in run, admitted under epoch.
    static storage::TeamTurnRow turn(std::string const& id, std::string const& run, std::string const& session,
                                     std::int64_t started_at = 2000, std::uint64_t epoch = 0) {
        storage::TeamTurnRow t;
        t.id = id;
        t.run_id = run;
        t.session_id = session;
        t.member_role = "worker";
        t.task_id = run + ":t1";
        t.assignment_generation = 1;
        t.turn_kind = "assignment";
        t.model = "gpt-5";
        t.effort = "high";
        t.mode = "standard";
        t.status = "active";
        t.cancellation_epoch = epoch;
        t.started_at = started_at;
        return t;
    }
};

}  // namespace ravel::test
