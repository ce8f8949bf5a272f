// Start-up around the database: the fatal exits and the housekeeping lines,
// observed from outside by running the headless harness.
#include <cerrno>

#include <gtest/gtest.h>

#include "core/app_info.h"
#include "core/text.h"
#include "core/time_format.h"
#include "storage/database.h"
#include "storage/session_messages.h"
#include "storage/session_store.h"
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

}  // namespace
}  // namespace ravel::test
