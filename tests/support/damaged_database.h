// Damage done to a database file on purpose, as a failing disk or another
// program leaves it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// Fills the first page of table's b-tree with a byte no page begins with:
/// SQLite's quick check then fails and a read of the table finds the file
/// malformed. The file must hold the whole table (no write-ahead log).
inline void damage_root_page(std::filesystem::path const& db, std::string_view table) {
    std::int64_t root = 0;
    std::int64_t page_size = 0;
    {
        auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(conn);
        auto stmt = conn->prepare("SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_schema "
                                  "WHERE type = 'table' AND name = ?1");
        ASSERT_TRUE(stmt && stmt->bind(1, table));
        ASSERT_EQ(stmt->step(), true);
        root = stmt->column_int64(0);
        page_size = stmt->column_int64(1);
    }
    std::string bytes = read_text(db);
    ASSERT_GE(static_cast<std::int64_t>(bytes.size()), root * page_size);
    std::fill_n(bytes.begin() + (root - 1) * page_size, page_size, '\xa5');
    write_text(db, bytes);
}

}  // namespace ravel::test
