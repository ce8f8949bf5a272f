// Start-up around the database: the fatal exits and the housekeeping lines,
// observed from outside by running the headless harness.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/app_info.h"
#include "core/text.h"
#include "core/time_format.h"
#include "storage/database.h"
#include "storage/session_messages.h"
#include "storage/session_store.h"
#include "storage/sqlite.h"
#include "support/companion_strangers.h"
#include "support/damaged_database.h"
#include "support/file_strangers.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

struct StartupDatabase : ::testing::Test {
    TempDir dir;
    // HOME and the XDG directories point into the test's directory, so nothing
    // outside it is read or moved.
    std::map<std::string, std::string> env(std::string const& data_dir) {
        return {{"RAVELTHORN_APP_DATA_DIR", data_dir},
                {"HOME", (dir / "home").string()},
                {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
                {"XDG_STATE_HOME", (dir / "home/.local/state").string()},
                {"XDG_CONFIG_HOME", (dir / "home/.config").string()}};
    }
    static std::vector<std::string> lines(std::string const& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        if (start < text.size()) out.push_back(text.substr(start));
        return out;
    }
};

TEST_F(StartupDatabase, FatalExits) {
    write_text(dir / "a-file", "x");
    fs::path const blocked = dir / "a-file/data";
    fs::path const invalid = dir / "bad\xff";
    fs::path const not_db = dir / "not-db";
    write_text(not_db / "ravelthorn.db", std::string(4096, 'x'));
    struct Case {
        char const* name;
        fs::path data_dir;
        std::string want_line;
    };
    Case const cases[] = {
        {"data directory cannot be created", blocked,
         "FATAL: Cannot create data directory " + debug_quote(blocked.string()) + ": " + os_error_text(ENOTDIR)},
        {"path is not UTF-8", invalid,
         "FATAL: Database path contains invalid characters: " + debug_quote((invalid / "ravelthorn.db").string())},
        {"file is not a database", not_db,
         "FATAL: Cannot initialize database at " + debug_quote((not_db / "ravelthorn.db").string()) +
             ": Database error: Failed to set pragmas: file is not a database"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_harness_once(env(c.data_dir.string()), "");
        EXPECT_EQ(run.exit_code, 1);
        auto err = lines(run.stderr_text);
        EXPECT_NE(std::find(err.begin(), err.end(), c.want_line), err.end()) << run.stderr_text;
        EXPECT_EQ(run.stdout_text, "");  // never ready
    }
    EXPECT_FALSE(fs::exists(not_db / "ravelthorn.db.clean"));
}

TEST_F(StartupDatabase, AnEmptyDataDirectoryVariableMeansTheDefault) {
    auto run = run_harness_once(env(""), "");
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, "{\"ready\":true}\n");
    fs::path const db = dir / "home/.local/share" / std::string(kAppIdentifier) / "ravelthorn.db";
    EXPECT_TRUE(fs::is_regular_file(db));
}

// A first start, with no database file or an empty one, ends with the schema
// the opening sequence makes, quietly.
TEST_F(StartupDatabase, AFirstStartGetsTheSequencesSchema) {
    auto schema = [](fs::path const& path) {
        auto conn = sqlite::Connection::open(path.string(), SQLITE_OPEN_READONLY);
        EXPECT_TRUE(conn);
        std::vector<std::string> out;
        if (!conn) return out;
        auto stmt = conn->prepare("SELECT type || ' ' || name || ' ' || sql FROM sqlite_master ORDER BY type, name");
        while (stmt && stmt->step().value_or(false)) out.push_back(stmt->column_text(0));
        return out;
    };
    ASSERT_TRUE(Database::open((dir / "reference.db").string()));
    auto const want = schema(dir / "reference.db");
    ASSERT_FALSE(want.empty());
    for (bool const empty_file_there : {false, true}) {
        SCOPED_TRACE(empty_file_there ? "an empty file there" : "no file");
        fs::path const data = dir / (empty_file_there ? "with-empty-file" : "new");
        fs::create_directories(data);
        if (empty_file_there) write_text(data / "ravelthorn.db", "");
        auto run = run_harness_once(env(data.string()), "");
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        EXPECT_EQ(run.stdout_text, "{\"ready\":true}\n");
        EXPECT_EQ(run.stderr_text, "");
        EXPECT_EQ(schema(data / "ravelthorn.db"), want);
    }
}

// One data directory per settings file: an orphaned "connected" session is
// closed whatever the settings say; the messages of a session closed 60 days
// ago go only when session logs are enabled with a retention that has passed.
TEST_F(StartupDatabase, HousekeepingLines) {
    struct Case {
        char const* name;
        std::optional<std::string> settings;
        bool cleaned;
    };
    Case const cases[] = {
        {"defaults (30 days)", std::nullopt, true},
        {"90 days", R"({"sessionLogsRetentionDays": 90})", false},
        {"logs disabled", R"({"sessionLogsEnabled": false})", false},
        {"retention 0", R"({"sessionLogsRetentionDays": 0})", false},
        {"unreadable settings", "{", false},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const data = dir / ("data" + std::to_string(n++));
        fs::create_directories(data);
        {
            auto opened = Database::open((data / "ravelthorn.db").string());
            ASSERT_TRUE(opened) << opened.error().message();
            Database& db = **opened;
            ASSERT_TRUE(insert_session(db, {"orphan", "o", "/p", "connected", "t0", std::nullopt, 0, "claude_code"}));
            ASSERT_TRUE(insert_session(db, {"crashed", "c", "/p", "connected", "t0", std::nullopt, 1, "claude_code"}));
            ASSERT_TRUE(set_session_was_open(db, "crashed", true));
            ASSERT_TRUE(insert_session(db, {"old", "x", "/p", "closed", "t0", std::nullopt, 2, "claude_code"}));
            auto sixty_days_ago = rfc3339_utc(std::chrono::system_clock::now() - std::chrono::days(60));
            ASSERT_TRUE(close_session_with_details(db, "old", std::nullopt, std::nullopt, sixty_days_ago));
            std::vector<SessionMessageRow> messages{{"m1", "", "user", "a", "t"}, {"m2", "", "user", "b", "t"}};
            ASSERT_TRUE(save_session_messages(db, "old", messages));
        }
        if (c.settings) write_text(data / "settings.json", *c.settings);

        auto run = run_harness_once(env(data.string()), "");
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        std::vector<std::string> want;
        if (c.cleaned) want.push_back("[startup] Cleaned up 2 expired session message(s)");
        want.push_back("[startup] Closed 1 orphaned 'connected' session(s)");
        EXPECT_EQ(lines(run.stderr_text), want);

        auto opened = Database::open((data / "ravelthorn.db").string());
        ASSERT_TRUE(opened);
        Database& db = **opened;
        EXPECT_EQ(session_has_messages(db, "old").value_or(true), !c.cleaned);
        EXPECT_EQ(mark_session_closed_if_stale(db, "orphan", "t").value_or(true), false);  // already closed
        EXPECT_EQ(mark_session_closed_if_stale(db, "crashed", "t").value_or(false), true);  // left for recovery
    }
}

constexpr int kSessions = 30;

// A data folder as a user's machine leaves it: sessions with their messages,
// and a clean start behind them, so that the backup is a good copy.
void make_used_folder(StartupDatabase& t, fs::path const& data) {
    fs::create_directories(data);
    {
        auto opened = Database::open((data / "ravelthorn.db").string());
        ASSERT_TRUE(opened) << opened.error().message();
        for (int i = 0; i < kSessions; ++i) {
            std::string const id = "s" + std::to_string(i);
            ASSERT_TRUE(insert_session(**opened, {id, "session " + id, "/p", "closed", "t0", std::nullopt, 0,
                                                  "claude_code"}));
            std::vector<SessionMessageRow> messages{{id + "-m1", "", "user", std::string(400, 'q'), "t"},
                                                    {id + "-m2", "", "assistant", std::string(900, 'a'), "t"}};
            ASSERT_TRUE(save_session_messages(**opened, id, messages));
        }
    }
    auto run = run_harness_once(t.env(data.string()), "");
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_FALSE(fs::exists(data / "ravelthorn.db-wal"));
}

// The same from an earlier version: the base tables without the later
// session columns, in write-ahead-log mode, with a copy of it as its backup.
void make_older_folder(fs::path const& data) {
    fs::create_directories(data);
    auto conn = sqlite::Connection::open((data / "ravelthorn.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn);
    std::string sql = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE sessions (id TEXT PRIMARY KEY, name TEXT NOT NULL, project_path TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'closed', created_at TEXT NOT NULL, model TEXT, reasoning_effort TEXT,
    icon_index INTEGER NOT NULL DEFAULT 0);
CREATE TABLE session_settings (session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
    auto_approve_read INTEGER NOT NULL DEFAULT 1, auto_approve_write INTEGER NOT NULL DEFAULT 0,
    auto_approve_bash INTEGER NOT NULL DEFAULT 0);
CREATE TABLE terminal_instances (id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE, name TEXT NOT NULL, sort_order INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, shell TEXT, cwd TEXT);
CREATE TABLE changelog_entries (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, timestamp TEXT NOT NULL,
    headline TEXT NOT NULL, description TEXT NOT NULL, category TEXT NOT NULL DEFAULT 'feature',
    files_changed TEXT NOT NULL DEFAULT '[]', turn_index INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE);
)sql";
    for (int i = 0; i < kSessions; ++i)
        sql += "INSERT INTO sessions (id, name, project_path, created_at) VALUES ('s" + std::to_string(i) +
               "', 'n', '/p', 't0');\n";
    ASSERT_TRUE(conn->execute_batch(sql + "VACUUM INTO '" + (data / "ravelthorn.db.backup").string() + "';"));
}

// The number of sessions in a database file, read without changing it.
std::int64_t sessions_in(fs::path const& db) {
    auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY);
    if (!conn) return -1;
    auto stmt = conn->prepare("SELECT count(*) FROM sessions");
    if (!stmt || stmt->step() != true) return -1;
    return stmt->column_int64(0);
}

// Runs work while another connection holds the database's write lock in a
// transaction of its own; the lock goes when work returns, or at the latest
// after a minute.
RunOutcome with_write_lock(fs::path const& db, std::function<RunOutcome()> const& work) {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    bool done = false;
    std::thread holder([&] {
        auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
        bool const locked = conn && conn->execute_batch("BEGIN IMMEDIATE; UPDATE sessions SET name = name;");
        EXPECT_TRUE(locked);
        std::unique_lock lock(mu);
        held = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::minutes(1), [&] { return done; });
        if (locked) (void)conn->execute_batch("ROLLBACK;");
    });
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return held; });
    }
    RunOutcome out = work();
    {
        std::lock_guard lock(mu);
        done = true;
    }
    cv.notify_all();
    holder.join();
    return out;
}

// One damage at a time to a data folder whose backup is a good copy: the
// start ends with the FATAL line, the backup still holds every session, and
// once the backup is copied over the database (or the lock is gone) the next
// start lists them all.
TEST_F(StartupDatabase, ADamagedDatabaseNeverCostsTheBackup) {
    fs::path const used = dir / "used";
    make_used_folder(*this, used);
    fs::path const older = dir / "older";
    make_older_folder(older);
    fs::path const unmounted = dir / "unmounted";
    fs::create_directories(unmounted);

    struct Case {
        char const* name;
        fs::path const& folder;
        std::function<void(fs::path const& db)> damage;
        std::string reason;  // a prefix when it ends with "("
        bool hold_lock = false;
    };
    Case const cases[] = {
        {"an empty database", used, [](fs::path const& db) { write_text(db, ""); }, "the file is empty"},
        {"a garbage page in the sessions table", used, [](fs::path const& db) { damage_root_page(db, "sessions"); },
         "the file fails SQLite's integrity check ("},
        {"no database", used, [](fs::path const& db) { fs::remove(db); }, "the file is missing"},
        {"a link whose target folder holds no database", used,
         [&](fs::path const& db) {
             fs::remove(db);
             fs::create_symlink(unmounted / "ravelthorn.db", db);
         },
         "the file is a link to " + debug_quote((unmounted / "ravelthorn.db").string()) + ", which is missing"},
        {"the write lock held during an upgrade", older, [](fs::path const&) {},
         "Database error: Failed to apply the schema change `ALTER TABLE sessions ADD COLUMN cli_session_id TEXT`: "
         "database is locked",
         true},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const data = dir / ("case" + std::to_string(n++));
        fs::copy(c.folder, data, fs::copy_options::recursive);
        fs::path const db = data / "ravelthorn.db";
        fs::path const backup = data / "ravelthorn.db.backup";
        c.damage(db);
        std::string const db_before = read_text(db);
        std::string const backup_before = read_text(backup);

        auto const start = [&] { return run_harness_once(env(data.string()), ""); };
        RunOutcome const run = c.hold_lock ? with_write_lock(db, start) : start();
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.stdout_text, "");  // never ready
        std::string const head = "FATAL: Cannot initialize database at " + debug_quote(db.string()) + ": " + c.reason;
        std::string const tail = c.hold_lock ? "" : ". Nothing was changed and the backup " +
                                                         debug_quote(backup.string()) + " is kept; to go back to it, "
                                                         "copy it to " + debug_quote(db.string()) + ".";
        auto err = lines(run.stderr_text);
        EXPECT_TRUE(std::any_of(err.begin(), err.end(), [&](std::string const& line) {
            return line.starts_with(head) && line.ends_with(tail) && (c.reason.ends_with('(') || line == head + tail);
        })) << run.stderr_text;

        EXPECT_EQ(sessions_in(backup), kSessions);
        if (c.hold_lock) {
            // Nothing of the upgrade is in the file; the next start makes it.
            auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY);
            ASSERT_TRUE(conn);
            auto stmt =
                conn->prepare("SELECT count(*) FROM pragma_table_info('sessions') WHERE name = 'cli_session_id'");
            ASSERT_TRUE(stmt && stmt->step() == true);
            EXPECT_EQ(stmt->column_int64(0), 0);
        } else {
            EXPECT_TRUE(read_text(backup) == backup_before);
            EXPECT_TRUE(read_text(db) == db_before);
            EXPECT_TRUE(fs::is_empty(unmounted));
            // The way back the FATAL line gives.
            fs::remove(db);
            fs::copy_file(backup, db);
        }
        Harness h({.data_dir = data, .home = dir / "home"});
        Json listed = h.call("list_persisted_sessions");
        EXPECT_EQ(listed.contains("ok") ? listed["ok"].size() : 0, static_cast<std::size_t>(kSessions))
            << dump_json(listed);
        EXPECT_EQ(h.close_and_wait(), 0);
    }
}

// A stranger at one of the names SQLite gives beside the database, found at
// a start: the start becomes ready without waiting on it, a write is
// answered, the exit does not wait on it either, and it is moved aside whole
// and named on standard error and in the log, what it names untouched.
TEST_F(StartupDatabase, AStrangerBesideTheDatabaseIsMovedAsideWhole) {
    struct Case {
        char const* stranger;  // as kFileStrangers names it
        char const* suffix;
    };
    Case const cases[] = {
        {"a second name of a file outside", "-shm"},
        {"a second name of a file outside", "-wal"},
        {"a named pipe no one writes to", "-journal"},
        {"a link to a file outside", "-wal"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {}", c.stranger, c.suffix));
        auto const& stranger = *std::find_if(std::begin(kFileStrangers), std::end(kFileStrangers), [&](auto const& s) {
            return s.name == std::string_view(c.stranger);
        });
        fs::path const data = dir / ("stranger" + std::to_string(n++));
        fs::path const home = data.string() + "-home";
        fs::path const db = data / "ravelthorn.db";
        fs::create_directories(data);
        ASSERT_TRUE(Database::open(db.string()));
        UsersFile const users(data.string() + "-notes.txt");
        fs::path const companion = db.string() + c.suffix;
        ASSERT_TRUE(stranger.plant(companion, users.path));
        struct stat planted {};
        ASSERT_EQ(::lstat(companion.c_str(), &planted), 0);
        {
            Harness h({.data_dir = data, .home = home});
            auto const saved = h.call("save_guide", {{"projectPath", "/p"}, {"dataJson", "{\"sessions\":[]}"}});
            EXPECT_TRUE(saved["ok"].is_string()) << dump_json(saved);
            EXPECT_EQ(h.close_and_wait(), 0);
            fs::path const log = home / ".local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log";
            EXPECT_TRUE(moved_aside_and_named(planted, companion, stranger.why, h.stderr_text()));
            EXPECT_TRUE(moved_aside_and_named(planted, companion, stranger.why, read_text(log)));
        }
        EXPECT_TRUE(users.untouched());
    }
}

}  // namespace
}  // namespace ravel::test
