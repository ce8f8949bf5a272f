// The files SQLite makes beside the main database (its write-ahead log,
// shared memory and rollback journal) are the application's own: a stranger
// at one of their names, planted before a start or put there while the
// database is open and written, is moved aside whole and named, and what it
// names is never written, removed or waited on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/text.h"
#include "storage/database.h"
#include "support/companion_strangers.h"
#include "support/file_strangers.h"
#include "support/pipe_deadline.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"
#include "storage_test_support.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

// One session row more in the database.
void add_session(Database& db, int n) {
    auto g = db.lock();
    ASSERT_TRUE(g);
    auto r = g->conn().execute_batch(fmt::format(
        "INSERT INTO sessions (id, name, project_path, created_at) VALUES ('s{0}', 'session {0}', '/p', 't{0}')", n));
    ASSERT_TRUE(r) << r.error().message;
}

std::shared_ptr<Database> open_within_deadline(fs::path const& path, fs::path const& pipe) {
    auto db = test::within_pipe_deadline(pipe, [&] { return Database::open(path.string()); });
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
}

// One row: the stranger c at the companion of the database at path, at the
// moment given; users is the file outside it names.
void expect_moved_aside(fs::path const& path, char const* suffix, test::FileStranger const& c,
                        test::CompanionMoment moment, test::UsersFile const& users) {
    fs::path const companion = path.string() + suffix;
    test::WarningCapture warnings;
    struct stat planted {};
    {
        std::shared_ptr<Database> db;
        if (moment == test::CompanionMoment::AtAStart) {
            if (!c.plant(companion, users.path)) return;  // not here
            ASSERT_EQ(::lstat(companion.c_str(), &planted), 0);
            db = open_within_deadline(path, companion);
            ASSERT_TRUE(db);
            add_session(*db, 1);
        } else {
            db = open_within_deadline(path, companion);
            ASSERT_TRUE(db);
            add_session(*db, 1);
            if (!test::plant_in_place(c, companion, users.path)) return;  // not here
            ASSERT_EQ(::lstat(companion.c_str(), &planted), 0);
        }
        add_session(*db, 2);
    }
    // Nothing written is lost, and the next start finds the stranger where
    // it was moved.
    {
        auto db = open_within_deadline(path, companion);
        ASSERT_TRUE(db);
        auto g = db->lock();
        ASSERT_TRUE(g);
        EXPECT_EQ(test::rows(g->conn(), "SELECT id FROM sessions ORDER BY id"),
                  (std::vector<std::string>{"'s1'", "'s2'"}));
    }
    EXPECT_TRUE(test::moved_aside_and_named(planted, companion, c.why, warnings.text()));
    EXPECT_TRUE(users.untouched());
}

TEST(DatabaseCompanions, AStrangerAtACompanionsNameIsMovedAsideWhole) {
    test::TempDir dir;
    test::for_each_companion_stranger([&](auto moment, char const* suffix, test::FileStranger const& c) {
        fs::remove_all(dir / "data");
        fs::remove_all(dir / "outside");
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "outside");
        fs::path const path = dir / "data" / "ravelthorn.db";
        ASSERT_TRUE(test::open_database(path));
        expect_moved_aside(path, suffix, c, moment, test::UsersFile(dir / "outside" / "notes.txt"));
    });
}

}  // namespace
}  // namespace ravel
