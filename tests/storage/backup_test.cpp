#include <gtest/gtest.h>

#include "storage/backup.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

TEST(Backup, PathReplacesTheExtension) {
    EXPECT_EQ(database_backup_path("/d/ravelthorn.db"), "/d/ravelthorn.db.backup");
}

TEST(Backup, CopiesWhatTheWriteAheadLogHolds) {
    test::TempDir dir;
    auto db_path = (dir / "ravelthorn.db").string();
    auto live = sqlite::Connection::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(live);
    // Keep the rows in the WAL: no checkpoint while the connection is open.
    ASSERT_TRUE(live->execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                    "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2),(3);"));
    ASSERT_TRUE(std::filesystem::file_size(dir / "ravelthorn.db-wal") > 0);

    test::write_text(dir / "ravelthorn.db.backup", "an older backup");
    ASSERT_TRUE(backup_database(dir / "ravelthorn.db", dir / "ravelthorn.db.backup"));

    auto copy = sqlite::Connection::open((dir / "ravelthorn.db.backup").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(copy);
    auto stmt = copy->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(stmt);
    ASSERT_EQ(stmt->step(), true);
    EXPECT_EQ(stmt->column_int64(0), 3);
}

TEST(Backup, NothingToDoWithoutADatabase) {
    test::TempDir dir;
    EXPECT_TRUE(backup_database(dir / "missing.db", dir / "missing.db.backup"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db.backup"));
}

}  // namespace
}  // namespace ravel
