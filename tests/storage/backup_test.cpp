#include <gtest/gtest.h>

#include <optional>
#include <string>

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

std::int64_t count_rows(std::filesystem::path const& db) {
    auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY);
    if (!conn) return -1;
    auto stmt = conn->prepare("SELECT count(*) FROM t");
    if (!stmt || stmt->step() != true) return -1;
    return stmt->column_int64(0);
}

std::size_t staging_files(std::filesystem::path const& dir) {
    std::size_t n = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".tmp") ++n;
    return n;
}

// A database with nothing in its journal is copied byte for byte as it was
// when the backup started (only the journal-mode bytes of a write-ahead-log
// database say "rollback journal"); writes made while the copy is being
// synced are not in it.
TEST(Backup, AQuietDatabaseIsCopiedAsItIsAtTheStart) {
    for (std::string mode : {"WAL", "DELETE"}) {
        test::TempDir dir;
        auto const db = dir / "ravelthorn.db";
        auto const backup = dir / "ravelthorn.db.backup";
        {
            auto live = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            ASSERT_TRUE(live);
            ASSERT_TRUE(live->execute_batch("PRAGMA journal_mode=" + mode +
                                            "; CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                            "SELECT i + 1 FROM n WHERE i < 5000) INSERT INTO t SELECT randomblob(100) "
                                            "FROM n;"));
        }
        std::string const at_start = test::read_text(db);
        test::write_text(backup, "an older backup");

        auto pending = start_database_backup(db, backup);
        ASSERT_TRUE(pending) << pending.error().message();
        {
            auto live = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
            ASSERT_TRUE(live);
            ASSERT_TRUE(live->execute_batch("INSERT INTO t VALUES (1);"));
        }
        ASSERT_TRUE(pending->wait());

        std::string expected = at_start;
        expected[18] = expected[19] = '\x01';
        EXPECT_TRUE(test::read_text(backup) == expected) << mode;
        EXPECT_EQ(count_rows(backup), 5000) << mode;
        EXPECT_EQ(count_rows(db), 5001) << mode;
        EXPECT_EQ(staging_files(dir.path()), 0u) << mode;
    }
}

// A backup that cannot be put in place leaves what was there and no copy.
TEST(Backup, AFailedReplacementKeepsTheOldBackup) {
    test::TempDir dir;
    auto const db = dir / "ravelthorn.db";
    {
        auto live = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(live);
        ASSERT_TRUE(live->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    }
    // A non-empty directory where the backup file belongs: the rename fails.
    test::write_text(dir / "ravelthorn.db.backup" / "kept", "old");
    std::optional<std::string> reported;
    auto pending = start_database_backup(db, dir / "ravelthorn.db.backup",
                                         [&](AppError const& error) { reported = error.message(); });
    ASSERT_TRUE(pending);
    EXPECT_FALSE(pending->wait());
    EXPECT_TRUE(reported);
    EXPECT_EQ(test::read_text(dir / "ravelthorn.db.backup" / "kept"), "old");
    EXPECT_EQ(staging_files(dir.path()), 0u);
}

TEST(Backup, NothingToDoWithoutADatabase) {
    test::TempDir dir;
    EXPECT_TRUE(backup_database(dir / "missing.db", dir / "missing.db.backup"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db.backup"));
}

}  // namespace
}  // namespace ravel
