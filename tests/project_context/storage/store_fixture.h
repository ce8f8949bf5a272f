// A project-context database in a temporary folder, with a second raw
// connection beside it so tests can read and tamper with the tables directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "project_context/storage/database.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace ravel::project_context::storage {

class PcStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = PcDatabase::open(dir_ / "s.sqlite3");
        ASSERT_TRUE(opened);
        db_ = *opened;
        auto conn = sqlite::Connection::open((dir_ / "s.sqlite3").string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(conn);
        raw_ = std::move(*conn);
        raw_.set_busy_timeout(5000);
    }

    /// The first column of the first row as text: "NULL" for a null, "" when
    /// there is no row, "prepare failed" when the statement does not compile.
    std::string scalar(std::string const& sql) {
        auto stmt = raw_.prepare(sql);
        if (!stmt) return "prepare failed";
        auto row = stmt->step();
        if (!row || !*row) return "";
        return stmt->column_is_null(0) ? "NULL" : stmt->column_text(0);
    }

    test::TempDir dir_;
    std::shared_ptr<PcDatabase> db_;
    sqlite::Connection raw_;
};

}  // namespace ravel::project_context::storage
