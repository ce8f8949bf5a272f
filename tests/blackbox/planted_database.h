// Writes rows into an application database file before the harness starts,
// so black-box tests can begin from stored state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/database.h"

namespace ravel::test {

/// Opens the database at db_path (creating its schema) and runs sql on it.
inline void plant(std::filesystem::path const& db_path, std::string const& sql) {
    auto opened = Database::open(db_path.string());
    ASSERT_TRUE(opened) << opened.error().message();
    auto guard = (*opened)->lock();
    ASSERT_TRUE(guard);
    auto done = guard->conn().execute_batch(sql);
    ASSERT_TRUE(done) << done.error().message << "\n" << sql;
}

}  // namespace ravel::test
