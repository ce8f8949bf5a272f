#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "storage/backup.h"
#include "storage/sqlite.h"
#include "support/companion_strangers.h"
#include "support/damaged_database.h"
#include "support/file_strangers.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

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

// The copy being made beside backup, once it is there (the deadline met by a
// loaded machine); none when it never came.
std::optional<fs::path> copy_under_way(fs::path const& backup) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto const& entry : fs::directory_iterator(backup.parent_path()))
            if (temporary_subject(entry.path().filename().string()) == backup.filename().string())
                return entry.path();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// A stranger at a name SQLite gives beside the backup's copy, put there while
// the copy is being made (the database held locked by another connection
// until then), is never written, removed or waited on: the copy is made,
// checked and put in place, and the stranger stands whole, at its name where
// SQLite never looked at it, else moved aside and named. The copy's bytes
// are copied from a quiet database; SQLite's online backup writes the copy
// of one whose journal holds something.
// How the copy is made: the database's journal mode, and what the connection
// that holds it locked until the stranger is planted runs to hold and to let
// go, which leaves the journal or log empty or holding something.
struct CopyWay {
    char const* name;
    char const* journal_mode;
    char const* hold;
    char const* let_go;
};

// One row: the stranger c at the copy's companion, made the way given.
void expect_copy_made_around(fs::path const& dir, CopyWay const& way, char const* suffix,
                             test::FileStranger const& c) {
    fs::path const db = dir / "data" / "ravelthorn.db";
    fs::path const backup = dir / "data" / "ravelthorn.db.backup";
    fs::create_directories(db.parent_path());
    make_database(db, way.journal_mode);
    test::UsersFile const users(dir / "outside" / "notes.txt");
    auto holder = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->execute_batch(way.hold));
    test::WarningCapture warnings;
    auto running = std::async(std::launch::async, [&] { return backup_database(db, backup); });
    auto copy = copy_under_way(backup);
    ASSERT_TRUE(copy);
    fs::path const companion = copy->string() + suffix;
    bool const planted_here = c.plant(companion, users.path);
    struct stat planted {};
    if (planted_here) ASSERT_EQ(::lstat(companion.c_str(), &planted), 0);
    ASSERT_TRUE(holder->execute_batch(way.let_go));
    if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "waited at " << companion;
        UniqueFd writer(::open(companion.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    auto done = running.get();
    if (!planted_here) return;  // not here
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(count_rows(backup, "sessions"), 41);
    if (test::moved_aside_from(companion).empty()) {
        EXPECT_TRUE(test::is_planted_entry(planted, companion));
    } else {
        EXPECT_TRUE(test::moved_aside_and_named(planted, companion, c.why, warnings.text()));
    }
    EXPECT_TRUE(users.untouched());
}

// A stranger at a name SQLite gives beside the backup's copy, put there while
// the copy is being made (the database held locked by another connection
// until then), is never written, removed or waited on: the copy is made,
// checked and put in place, and the stranger stands whole, at its name where
// SQLite never looked at it, else moved aside and named. The copy's bytes
// are copied from a quiet database; SQLite's online backup writes the copy
// of one whose journal or log holds something.
TEST(Backup, AStrangerBesideTheCopyIsNeverWrittenRemovedOrWaitedOn) {
    CopyWay const ways[] = {
        {"a quiet database copied", "DELETE", "BEGIN EXCLUSIVE; INSERT INTO sessions VALUES ('held', 'x');", "COMMIT;"},
        {"the online backup of a journal", "DELETE",
         "PRAGMA journal_mode=PERSIST; BEGIN EXCLUSIVE; INSERT INTO sessions VALUES ('held', 'x');", "COMMIT;"},
        // The log is kept (no checkpoint) and the connection's own lock held;
        // the read after going back to normal locking lets it go.
        {"the online backup of a log", "WAL",
         "PRAGMA wal_autocheckpoint=0; SELECT count(*) FROM sessions; PRAGMA locking_mode=EXCLUSIVE; "
         "BEGIN EXCLUSIVE; INSERT INTO sessions VALUES ('held', 'x');",
         "COMMIT; PRAGMA locking_mode=NORMAL; SELECT count(*) FROM sessions;"},
    };
    test::TempDir dir;
    for (auto const& way : ways) {
        for (char const* suffix : test::kCompanionSuffixes) {
            for (auto const& c : test::every_file_stranger()) {
                SCOPED_TRACE(fmt::format("{} at the copy's {}, {}", c.name, suffix, way.name));
                fs::remove_all(dir / "data");
                fs::remove_all(dir / "outside");
                fs::create_directories(dir / "outside");
                expect_copy_made_around(dir.path(), way, suffix, c);
            }
        }
    }
}

}  // namespace
}  // namespace ravel
