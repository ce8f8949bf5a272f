// Statements prepared with prepare_cached come back for the same text with
// nothing of their last use left: no bindings, no open read, no half-read row.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "storage/sqlite.h"

namespace ravel::sqlite {
namespace {

struct StatementCacheTest : ::testing::Test {
    Connection conn = Connection::open_memory().value();

    void SetUp() override {
        ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
                                       "INSERT INTO t (id, v) VALUES (1, 'one'), (2, 'two'), (3, 'three');"));
    }

    // The first row's text column of `SELECT v FROM t WHERE id = ?1` when
    // bound to id, or unbound when id is none.
    std::optional<std::string> value_of(std::optional<std::int64_t> id) {
        auto stmt = conn.prepare_cached("SELECT v FROM t WHERE id = ?1");
        EXPECT_TRUE(stmt);
        if (id) EXPECT_TRUE(stmt->bind(1, *id));
        auto row = stmt->step();
        EXPECT_TRUE(row);
        if (!row || !*row) return std::nullopt;
        return stmt->column_text(0);
    }
};

TEST_F(StatementCacheTest, AReturnedStatementKeepsNoBindingAndNoRowOfItsLastUse) {
    EXPECT_EQ(value_of(2), "two");
    // Unbound, the parameter is NULL again: no row, not the last use's row.
    EXPECT_EQ(value_of(std::nullopt), std::nullopt);
    EXPECT_EQ(value_of(3), "three");

    // A statement dropped in the middle of its rows starts over.
    {
        auto all = conn.prepare_cached("SELECT id FROM t ORDER BY id");
        ASSERT_TRUE(all);
        ASSERT_TRUE(all->step().value());
        EXPECT_EQ(all->column_int64(0), 1);
    }
    auto again = conn.prepare_cached("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->step().value());
    EXPECT_EQ(again->column_int64(0), 1);
}

TEST_F(StatementCacheTest, TwoUsersOfOneTextAtOnceGetTwoStatements) {
    auto outer = conn.prepare_cached("SELECT id FROM t ORDER BY id");
    auto inner = conn.prepare_cached("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(outer && inner);
    ASSERT_TRUE(outer->step().value());
    ASSERT_TRUE(inner->step().value());
    ASSERT_TRUE(inner->step().value());
    EXPECT_EQ(outer->column_int64(0), 1);
    EXPECT_EQ(inner->column_int64(0), 2);
}

TEST_F(StatementCacheTest, AKeptStatementFollowsASchemaChange) {
    {
        auto read = conn.prepare_cached("SELECT id FROM t ORDER BY id");
        ASSERT_TRUE(read && read->step().value());
    }
    // The schema changes while the statement waits in the cache; SQLite
    // compiles it again on its next use.
    ASSERT_TRUE(conn.execute_batch("ALTER TABLE t ADD COLUMN w TEXT; UPDATE t SET w = 'x';"));
    auto read = conn.prepare_cached("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(read && read->step().value());
    auto wide = conn.prepare_cached("SELECT w FROM t WHERE id = 1");
    ASSERT_TRUE(wide && wide->step().value());
    EXPECT_EQ(wide->column_text(0), "x");
}

TEST_F(StatementCacheTest, AStatementMayOutliveItsConnection) {
    Statement survivor;
    {
        Connection other = Connection::open_memory().value();
        ASSERT_TRUE(other.execute_batch("CREATE TABLE u (id INTEGER);"));
        { auto kept = other.prepare_cached("SELECT id FROM u"); }  // goes into the cache
        survivor = other.prepare_cached("SELECT id FROM u").value();
        Connection moved = std::move(other);  // the cache moves with the connection
        ASSERT_TRUE(moved.prepare_cached("SELECT count(*) FROM u").value().step().value());
    }
    // Dropped after the connection closed: finalised, not handed to a cache
    // that is gone.
    survivor = Statement();
}

}  // namespace
}  // namespace ravel::sqlite
