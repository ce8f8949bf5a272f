// A database file opened the way the application opens it, for the tests of
// the guide, API-log and scheduled-job stores.
#pragma once

#include <memory>

#include "storage/database.h"
#include "storage_test_support.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// A temporary database opened through Database::open.
struct OpenedDatabase {
    TempDir dir;
    std::filesystem::path path = dir / "ravelthorn.db";
    std::shared_ptr<Database> db = [this] {
        auto opened = Database::open(path.string());
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
        return opened ? *opened : nullptr;
    }();

    /// Runs SQL on the handle's own connection.
    void sql(std::string const& text) {
        auto guard = db->lock();
        ASSERT_TRUE(guard);
        auto r = guard->conn().execute_batch(text);
        ASSERT_TRUE(r) << r.error().message << "\n" << text;
    }
    std::vector<std::string> query(std::string const& text) {
        auto guard = db->lock();
        EXPECT_TRUE(guard);
        return rows(guard->conn(), text);
    }
};

}  // namespace ravel::test
