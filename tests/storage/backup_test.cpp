#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/temporary_files.h"
#include "core/text.h"
#include "storage/backup.h"
#include "storage/sqlite.h"
#include "support/damaged_database.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

TEST(Backup, PathReplacesTheExtension) {
    EXPECT_EQ(database_backup_path("/d/ravelthorn.db"), "/d/ravelthorn.db.backup");
}

// A database with the application's table and a few rows in it.
void make_database(fs::path const& path, std::string const& journal_mode = "DELETE") {
    auto conn = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch("PRAGMA journal_mode=" + journal_mode +
                                    "; CREATE TABLE sessions(id TEXT PRIMARY KEY, name TEXT); "
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                                    "INSERT INTO sessions SELECT 's' || i, hex(randomblob(60)) FROM n;"));
}

TEST(Backup, CopiesWhatTheWriteAheadLogHolds) {
    test::TempDir dir;
    auto db_path = (dir / "ravelthorn.db").string();
    auto live = sqlite::Connection::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(live);
    // Keep the rows in the WAL: no checkpoint while the connection is open.
    ASSERT_TRUE(live->execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                    "CREATE TABLE sessions(id); CREATE TABLE t(x); INSERT INTO t VALUES (1),(2),(3);"));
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

std::int64_t count_rows(std::filesystem::path const& db, std::string const& table = "t") {
    auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY);
    if (!conn) return -1;
    auto stmt = conn->prepare("SELECT count(*) FROM " + table);
    if (!stmt || stmt->step() != true) return -1;
    return stmt->column_int64(0);
}

std::size_t staging_files(std::filesystem::path const& dir) {
    std::size_t n = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir))
        if (temporary_maker(entry.path().filename().string())) ++n;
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
                                            "; CREATE TABLE sessions(id); CREATE TABLE t(x); WITH RECURSIVE n(i) AS "
                                            "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) INSERT INTO t "
                                            "SELECT randomblob(100) FROM n;"));
        }
        std::string const at_start = test::read_text(db);
        test::write_text(backup, "an older backup");

        auto started = start_database_backup(db, backup);
        ASSERT_TRUE(started) << started.error().message();
        ASSERT_FALSE(started->refusal);
        {
            auto live = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
            ASSERT_TRUE(live);
            ASSERT_TRUE(live->execute_batch("INSERT INTO t VALUES (1);"));
        }
        ASSERT_TRUE(started->pending.wait());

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
    make_database(db);
    // A non-empty directory where the backup file belongs: the rename fails.
    test::write_text(dir / "ravelthorn.db.backup" / "kept", "old");
    std::optional<std::string> reported;
    auto started = start_database_backup(db, dir / "ravelthorn.db.backup",
                                         [&](AppError const& error) { reported = error.message(); });
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->pending.wait());
    EXPECT_TRUE(reported);
    EXPECT_EQ(test::read_text(dir / "ravelthorn.db.backup" / "kept"), "old");
    EXPECT_EQ(staging_files(dir.path()), 0u);
}

TEST(Backup, NothingToDoWithoutADatabase) {
    test::TempDir dir;
    EXPECT_TRUE(backup_database(dir / "missing.db", dir / "missing.db.backup"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db.backup"));
}

// What each damaged or missing database makes of the backup: with a backup
// to go back to, a refusal that names the damage, and both files as they
// were; without one (nothing, or a file that is not a database), a damaged
// file fails and a missing or empty one is a first start, and no backup is
// made of either. No copy is left beside the backup. A write-ahead-log
// database is checked itself, a rollback-journal one through its copy: the
// same for both.
TEST(Backup, OnlyASoundCopyReplacesTheBackup) {
    struct Case {
        char const* name;
        std::function<void(fs::path const& dir, fs::path const& db)> damage;
        std::string damage_text;  // the refusal's and the failure's text
        bool fails_without_backup;
    };
    Case const cases[] = {
        {"missing", [](auto const&, auto const& db) { fs::remove(db); }, "the file is missing", false},
        {"empty", [](auto const&, auto const& db) { test::write_text(db, ""); }, "the file is empty", false},
        {"a link whose target is missing",
         [](auto const& dir, auto const& db) {
             fs::remove(db);
             fs::create_directories(dir / "unmounted");
             fs::create_symlink(dir / "unmounted/ravelthorn.db", db);
         },
         "", false},
        {"not a database", [](auto const&, auto const& db) { test::write_text(db, std::string(4096, '\0')); },
         "the file is damaged (file is not a database)", true},
        {"a garbage page", [](auto const&, auto const& db) { test::damage_root_page(db, "sessions"); },
         "the file fails SQLite's integrity check", true},
        {"another program's database",
         [](auto const&, auto const& db) {
             fs::remove(db);
             auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
             ASSERT_TRUE(conn && conn->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
         },
         "the file does not hold the application's tables", true},
    };
    enum class Kept { Good, None, NotADatabase };
    for (std::string const mode : {"DELETE", "WAL"}) {
        for (auto const& c : cases) {
            for (Kept kept : {Kept::Good, Kept::None, Kept::NotADatabase}) {
                SCOPED_TRACE(mode + ", " + c.name +
                             (kept == Kept::Good   ? ", a good backup"
                              : kept == Kept::None ? ", no backup"
                                                   : ", a backup that is not a database"));
                test::TempDir dir;
                fs::path const db = dir / "ravelthorn.db";
                fs::path const backup = dir / "ravelthorn.db.backup";
                make_database(db, mode);
                if (kept == Kept::Good) {
                    ASSERT_TRUE(backup_database(db, backup));
                }
                if (kept == Kept::NotADatabase) test::write_text(backup, "an older backup");
                c.damage(dir.path(), db);
                std::string const db_before = test::read_text(db);
                std::string const backup_before = test::read_text(backup);

                auto started = start_database_backup(db, backup);
                std::string want = c.damage_text;
                if (want.empty())
                    want = "the file is a link to " + debug_quote((dir / "unmounted/ravelthorn.db").string()) +
                           ", which is missing";
                if (kept == Kept::Good) {
                    ASSERT_TRUE(started) << started.error().message();
                    ASSERT_TRUE(started->refusal);
                    EXPECT_TRUE(started->refusal->starts_with(want)) << *started->refusal;
                } else if (c.fails_without_backup) {
                    ASSERT_FALSE(started);
                    EXPECT_TRUE(started.error().text().starts_with(want)) << started.error().text();
                } else {
                    ASSERT_TRUE(started) << started.error().message();
                    EXPECT_FALSE(started->refusal);
                    EXPECT_TRUE(started->pending.wait());
                }
                EXPECT_TRUE(test::read_text(db) == db_before);
                EXPECT_TRUE(test::read_text(backup) == backup_before);
                EXPECT_EQ(kept == Kept::Good ? count_rows(backup, "sessions") : -1, kept == Kept::Good ? 40 : -1);
                EXPECT_EQ(fs::exists(backup), kept != Kept::None);
                EXPECT_FALSE(fs::exists(dir / "unmounted/ravelthorn.db"));
                EXPECT_EQ(staging_files(dir.path()), 0u);
            }
        }
    }
}

}  // namespace
}  // namespace ravel
