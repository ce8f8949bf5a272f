// Steps that manage their own transactions, run inside one enclosing
// transaction: each step keeps its own outcome, the whole lands at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/sqlite.h"
#include "storage_test_support.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

using test::rows;

struct EnclosingTransaction : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path path = dir / "t.db";
    sqlite::Connection conn = test::raw_connection(path);
    sqlite::Connection other = test::raw_connection(path);

    void SetUp() override {
        ASSERT_TRUE(conn.execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (v TEXT);"));
    }
    std::vector<std::string> values(sqlite::Connection& c) { return rows(c, "SELECT v FROM t ORDER BY v"); }
};

TEST_F(EnclosingTransaction, StepsKeepTheirOwnOutcomesAndLandTogether) {
    ASSERT_TRUE(conn.begin_enclosing());
    EXPECT_FALSE(conn.in_transaction());
    struct Step {
        char const* sql;
        bool ok;
        bool open_after;  // a step's own transaction is open afterwards
    } const steps[] = {
        {"BEGIN IMMEDIATE; INSERT INTO t VALUES ('a'); COMMIT;", true, false},
        {"BEGIN; INSERT INTO t VALUES ('b'); ROLLBACK;", true, false},
        {"begin deferred transaction; INSERT INTO t VALUES ('c');", true, true},
        {"SAVEPOINT inner; INSERT INTO t VALUES ('d'); ROLLBACK TO inner; RELEASE inner;", true, true},
        {"BEGIN EXCLUSIVE; INSERT INTO t VALUES ('e'); /* nested */ ROLLBACK TRANSACTION;", true, true},
        {"END TRANSACTION;", true, false},
        {"COMMIT;", false, false},
        {"ROLLBACK;", false, false},
        // A trigger's body is no transaction of its own.
        {"CREATE TRIGGER upper AFTER INSERT ON t WHEN NEW.v = 'f' BEGIN INSERT INTO t VALUES ('F'); END;", true, false},
        {"INSERT INTO t VALUES ('f');", true, false},
    };
    for (auto const& s : steps) {
        SCOPED_TRACE(s.sql);
        auto r = conn.execute_batch(s.sql);
        EXPECT_EQ(r.has_value(), s.ok) << (r ? "" : r.error().message);
        EXPECT_EQ(conn.in_transaction(), s.open_after);
    }
    EXPECT_EQ(conn.execute_batch("COMMIT").error().message, "cannot commit - no transaction is active");
    // A step's transaction through a prepared statement is refused, not run.
    EXPECT_FALSE(conn.prepare("BEGIN"));
    EXPECT_EQ(conn.execute("BEGIN"), 0);
    EXPECT_FALSE(conn.commit_enclosing());  // a step's transaction is open
    EXPECT_EQ(conn.execute("ROLLBACK"), 0);
    {
        auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn.execute_batch("INSERT INTO t VALUES ('g')"));
        // Dropped uncommitted: rolled back.
    }

    // Nothing is visible to another connection before the end.
    EXPECT_TRUE(values(other).empty());
    ASSERT_TRUE(conn.commit_enclosing());
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(values(other), (std::vector<std::string>{"'F'", "'a'", "'c'", "'f'"}));
    // Afterwards the connection's transactions are its own again.
    ASSERT_TRUE(conn.execute_batch("BEGIN; INSERT INTO t VALUES ('h');"));
    EXPECT_TRUE(conn.in_transaction());
    ASSERT_TRUE(conn.execute_batch("ROLLBACK"));
}

TEST_F(EnclosingTransaction, RollingBackUndoesEveryStep) {
    ASSERT_TRUE(conn.begin_enclosing());
    EXPECT_FALSE(conn.begin_enclosing());
    ASSERT_TRUE(conn.execute_batch("BEGIN; INSERT INTO t VALUES ('a'); COMMIT; INSERT INTO t VALUES ('b');"));
    ASSERT_TRUE(conn.execute_batch("BEGIN; INSERT INTO t VALUES ('c');"));
    conn.rollback_enclosing();
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_TRUE(values(conn).empty());
    EXPECT_FALSE(conn.commit_enclosing());
}

}  // namespace
}  // namespace ravel
