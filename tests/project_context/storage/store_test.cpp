#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <map>
#include <set>

#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "project_context/storage/database.h"
#include "project_context/storage/store.h"
#include "storage/sqlite.h"
#include "support/companion_strangers.h"
#include "support/file_strangers.h"
#include "support/pipe_deadline.h"
#include "support/strangers.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::project_context::storage {
namespace {

namespace fs = std::filesystem;

// A second, plain connection to a store file, for looking at and changing
// what PcDatabase wrote.
sqlite::Connection raw(fs::path const& path) {
    auto conn = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(conn);
    conn->set_busy_timeout(5000);
    return std::move(*conn);
}

std::vector<std::vector<std::string>> rows(sqlite::Connection& conn, std::string const& sql) {
    std::vector<std::vector<std::string>> out;
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return out;
    while (true) {
        auto r = stmt->step();
        if (!r || !*r) break;
        std::vector<std::string> row;
        for (int i = 0; i < stmt->column_count(); ++i)
            row.push_back(stmt->column_is_null(i) ? "NULL" : stmt->column_text(i));
        out.push_back(std::move(row));
    }
    return out;
}

std::string scalar(sqlite::Connection& conn, std::string const& sql) {
    auto r = rows(conn, sql);
    return r.empty() || r[0].empty() ? "" : r[0][0];
}

class ScopedEnv {
public:
    ScopedEnv(char const* name, char const* value) : name_(name) {
        if (char const* old = ::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    char const* name_;
    std::optional<std::string> old_;
};

TEST(StoreRoot, OnlyHexKeysNameAFolder) {
    test::TempDir dir;
    ScopedEnv env("RAVELTHORN_APP_DATA_DIR", dir.path().c_str());
    for (char const* key : {"", "   ", "ab/cd", "ab cd", "ab.cd", "ab\xC3\xA9", "0123abcdEFg"})
        EXPECT_FALSE(store_root(key)) << key;
    EXPECT_EQ(store_root("0123abcdEF"), dir.path() / "project-context" / "v1" / "0123abcdEF");
    ScopedEnv empty("RAVELTHORN_APP_DATA_DIR", "");
    ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
    auto profile = store_root("ab");
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->parent_path().parent_path().parent_path().parent_path(), dir.path());
}

TEST(PcDatabaseOpen, NewFileHasTheWholeSchemaAndItsMeta) {
    test::TempDir dir;
    auto path = dir / "a" / "b" / "project-context.sqlite3";
    fs::create_directories(path.parent_path());
    auto db = PcDatabase::open(path);
    ASSERT_TRUE(db) << db.error().message;
    auto conn = raw(path);
    EXPECT_EQ(rows(conn, "SELECT key, value FROM pc_meta ORDER BY key"),
              (std::vector<std::vector<std::string>>{{"index_generation", "0"}, {"schema_version", "4"}}));
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'pc\\_%' ESCAPE '\\' "
                           "AND sql LIKE 'CREATE TABLE%' AND name NOT LIKE '%fts%'"),
              "23");
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE 'CREATE VIRTUAL TABLE%'"), "6");
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_pc_%'"), "52");
    EXPECT_EQ(scalar(conn, "PRAGMA journal_mode"), "wal");
    // Column order is the file format.
    EXPECT_EQ(rows(conn, "SELECT group_concat(name, ',') FROM pragma_table_info('pc_runtime_proofs')")[0][0],
              "id,project_key,workspace_key,command_or_check,outcome,scope,evidence_ref,session_id,verified,"
              "version_kind,branch,detached,head_commit,dirty_generation,workspace_generation,provenance_complete,"
              "recorded_at");
    EXPECT_EQ(rows(conn, "SELECT group_concat(name, ',') FROM pragma_table_info('pc_claims')")[0][0],
              "id,project_key,workspace_key,claim_type,claim_text,negative_knowledge,branch,head_commit,"
              "dirty_generation,paths,symbols,authority,confidence,status,verified_at_commit,source_id,"
              "source_fingerprint,invalidated_by,verification_recipe_ids,created_at,updated_at");
    EXPECT_EQ((*db)->schema_version(), 4U);
    EXPECT_FALSE((*db)->stamped_project_key());
    EXPECT_TRUE((*db)->integrity_ok());
    ASSERT_TRUE((*db)->stamp_project_key("abc"));
    EXPECT_EQ((*db)->stamped_project_key(), "abc");
    (*db)->checkpoint();
    EXPECT_EQ((*db)->disk_bytes(), fs::file_size(path) + fs::file_size(path.string() + "-shm"));
}

TEST(PcDatabaseOpen, VersionOneResetRunsOnceForItsSpellings) {
    struct Case {
        char const* version;
        bool reset;
    };
    for (auto const& c : {Case{"1", true}, Case{"01", true}, Case{"+1", true}, Case{" 1", false},
                          Case{"1.0", false}, Case{"2", false}, Case{"abc", false}}) {
        test::TempDir dir;
        auto path = dir / "s.sqlite3";
        {
            auto db = PcDatabase::open(path);
            ASSERT_TRUE(db);
            Claim claim;
            claim.id = "c";
            claim.scope.project_key = "p";
            claim.status = ClaimStatus::Verified;
            claim.created_at = claim.updated_at = "2020-01-01T00:00:00.000Z";
            claim.evidence_refs.push_back(EvidenceRef{"e", "file", "a", {}, {}, {}, {}, {}, "t", {}, {}});
            ASSERT_TRUE((*db)->upsert_claims({claim}));
            ASSERT_TRUE((*db)->upsert_files("p", "", {FileRow{"a.rs", "h"}}));
        }
        {
            auto conn = raw(path);
            ASSERT_TRUE(conn.execute_batch(fmt::format(
                "UPDATE pc_meta SET value = '{}' WHERE key = 'schema_version';"
                "UPDATE pc_meta SET value = '7' WHERE key = 'index_generation'",
                c.version)));
        }
        auto db = PcDatabase::open(path);
        ASSERT_TRUE(db);
        auto conn = raw(path);
        EXPECT_EQ(scalar(conn, "SELECT status FROM pc_claims"), c.reset ? "invalidated" : "verified") << c.version;
        EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM pc_files"), c.reset ? "0" : "1");
        EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM pc_claims_fts"), c.reset ? "0" : "1");
        EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM pc_evidence_refs"), "1");
        EXPECT_EQ((*db)->index_generation(), c.reset ? 8 : 7);
        EXPECT_EQ((*db)->schema_version(), 4U);
        db->reset();
        ASSERT_TRUE(PcDatabase::open(path));
        EXPECT_EQ(scalar(conn, "SELECT value FROM pc_meta WHERE key = 'index_generation'"), c.reset ? "8" : "7");
    }
}

TEST(PcDatabaseOpen, OldProofTableGetsProvenanceColumnsAndLosesVerification) {
    test::TempDir dir;
    auto path = dir / "s.sqlite3";
    {
        auto conn = raw(path);
        ASSERT_TRUE(conn.execute_batch(
            "CREATE TABLE pc_runtime_proofs (id TEXT NOT NULL PRIMARY KEY, project_key TEXT NOT NULL, "
            "workspace_key TEXT NOT NULL DEFAULT '', command_or_check TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL "
            "DEFAULT '', scope TEXT NOT NULL DEFAULT '', evidence_ref TEXT, session_id TEXT NOT NULL DEFAULT '', "
            "verified INTEGER NOT NULL DEFAULT 0, head_commit TEXT, recorded_at TEXT NOT NULL);"
            "INSERT INTO pc_runtime_proofs (id, project_key, verified, recorded_at) VALUES ('old', 'p', 1, 't');"
            "CREATE TABLE pc_meta (key TEXT PRIMARY KEY, value TEXT);"
            "INSERT INTO pc_meta VALUES ('schema_version', '9');"));
    }
    auto db = PcDatabase::open(path);
    ASSERT_TRUE(db) << db.error().message;
    auto conn = raw(path);
    EXPECT_EQ(rows(conn, "SELECT group_concat(name, ',') FROM pragma_table_info('pc_runtime_proofs')")[0][0],
              "id,project_key,workspace_key,command_or_check,outcome,scope,evidence_ref,session_id,verified,"
              "head_commit,recorded_at,dirty_generation,version_kind,branch,detached,workspace_generation,"
              "provenance_complete");
    EXPECT_EQ(rows(conn, "SELECT verified, version_kind, detached, provenance_complete FROM pc_runtime_proofs"),
              (std::vector<std::vector<std::string>>{{"0", "legacy", "0", "0"}}));
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_pc_runtime_proofs_exact_version'"),
              "1");
    EXPECT_EQ((*db)->schema_version(), 4U);
    ASSERT_TRUE(conn.execute_batch("UPDATE pc_runtime_proofs SET verified = 1"));
    db->reset();
    ASSERT_TRUE(PcDatabase::open(path));
    EXPECT_EQ(scalar(conn, "SELECT verified FROM pc_runtime_proofs"), "0");
}

// A database of the user's outside the store, and what it holds.
struct UsersDatabase {
    fs::path path;
    std::string bytes;

    explicit UsersDatabase(fs::path at) : path(std::move(at)) {
        {
            auto conn = raw(path);
            EXPECT_TRUE(conn.execute_batch("CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine');"));
        }
        ::chmod(path.c_str(), 0644);
        bytes = test::read_text(path);
    }
    bool untouched() const {
        struct stat st {};
        return test::read_text(path) == bytes && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0644 &&
               test::nothing_made_outside(path);
    }
};

// A stranger at the store file's name (a link to a database or a folder of
// the user's, dangling or not, another user's file, a pipe, a folder) is
// never opened, followed or waited on: the open fails with the io kind
// naming it, and it stands as planted. A second name of a database (a
// hard-link copy of the data folder) is the store: taken into a file of its
// own before it is written and named in the log, the other name keeping its
// bytes.
TEST(PcDatabaseOpen, AStrangerAtTheFilesNameIsLeftAndTheOpenRefused) {
    test::TempDir dir;
    for (auto const& c : test::every_file_stranger()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "store");
        fs::remove_all(dir / "outside");
        fs::create_directories(dir / "store");
        fs::create_directories(dir / "outside");
        UsersDatabase users(dir / "outside" / "users.sqlite3");
        auto const path = dir / "store" / "project-context.sqlite3";
        if (!c.plant(path, users.path)) continue;  // not here
        struct stat planted {};
        ASSERT_EQ(::lstat(path.c_str(), &planted), 0);
        test::WarningCapture warnings;
        auto db = test::within_pipe_deadline(path, [&] { return PcDatabase::open(path); });
        if (test::is_second_name(c)) {
            ASSERT_TRUE(db) << db.error().message;
            {
                auto conn = raw(path);
                EXPECT_EQ(scalar(conn, "SELECT text FROM notes"), "mine");
            }
            EXPECT_FALSE(fs::equivalent(path, users.path));
            EXPECT_NE(warnings.text().find("[project-context] SQLite's file \"" + path.string() +
                                           "\" has another name too; its bytes were copied"),
                      std::string::npos)
                << warnings.text();
            db->reset();
            EXPECT_TRUE(users.untouched());
            continue;
        }
        ASSERT_FALSE(db) << "opened";
        EXPECT_EQ(db.error().error_class, ErrorClass::Io);
        EXPECT_EQ(db.error().message, "project context io error: " + path.string() + " " + c.why);
        EXPECT_NE(warnings.text().find(path.string() + " " + c.why + "; it is left as it is"), std::string::npos)
            << warnings.text();
        EXPECT_TRUE(test::is_planted_entry(planted, path));
        EXPECT_TRUE(users.untouched());
    }
}

// A stranger at a companion's name, which SQLite would open by that name,
// planted before the store opens or put in place of its own file while it is
// open and written, is moved aside whole and named; the store is written as
// usual, and nothing the stranger names changes.
TEST(PcDatabaseOpen, AStrangerAtACompanionsNameIsMovedAsideWhole) {
    test::TempDir dir;
    test::for_each_companion_stranger([&](auto moment, char const* suffix, test::FileStranger const& c) {
        fs::remove_all(dir / "store");
        fs::remove_all(dir / "outside");
        fs::create_directories(dir / "outside");
        auto const path = dir / "store" / "project-context.sqlite3";
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(PcDatabase::open(path));
        UsersDatabase users(dir / "outside" / "users.sqlite3");
        fs::path const companion = path.string() + suffix;
        struct stat planted {};
        test::WarningCapture warnings;
        {
            bool const at_start = moment == test::CompanionMoment::AtAStart;
            if (at_start) {
                if (!c.plant(companion, users.path)) return;  // not here
                ASSERT_EQ(::lstat(companion.c_str(), &planted), 0);
            }
            auto db = test::within_pipe_deadline(companion, [&] { return PcDatabase::open(path); });
            ASSERT_TRUE(db) << db.error().message;
            ASSERT_TRUE((*db)->upsert_files("p", "", {FileRow{"a.rs", "h"}}));
            if (!at_start) {
                if (!test::plant_in_place(c, companion, users.path)) return;  // not here
                ASSERT_EQ(::lstat(companion.c_str(), &planted), 0);
            }
            ASSERT_TRUE((*db)->stamp_project_key("p"));
        }
        // The next opening finds the stranger where it was moved.
        {
            auto db = test::within_pipe_deadline(companion, [&] { return PcDatabase::open(path); });
            ASSERT_TRUE(db) << db.error().message;
            EXPECT_EQ((*db)->stamped_project_key(), std::optional<std::string>("p"));
        }
        EXPECT_TRUE(test::moved_aside_and_named(planted, companion, c.why, warnings.text()));
        EXPECT_TRUE(users.untouched());
    });
}

TEST(PcDatabaseMeta, ReadsParseOrFallBack) {
    test::TempDir dir;
    auto path = dir / "s.sqlite3";
    auto db = PcDatabase::open(path);
    ASSERT_TRUE(db);
    auto conn = raw(path);
    struct Case {
        char const* stored;
        std::int64_t generation;
    };
    for (auto const& c : {Case{"-3", -3}, Case{"x", 0}, Case{"+12", 12}, Case{"9223372036854775808", 0}}) {
        ASSERT_TRUE(conn.execute_batch(
            fmt::format("UPDATE pc_meta SET value = '{}' WHERE key = 'index_generation'", c.stored)));
        EXPECT_EQ((*db)->index_generation(), c.generation) << c.stored;
    }
    ASSERT_TRUE(conn.execute_batch("UPDATE pc_meta SET value = 'abc' WHERE key = 'schema_version'"));
    EXPECT_EQ((*db)->schema_version(), 0U);
    ASSERT_TRUE(conn.execute_batch(
        "UPDATE pc_meta SET value = '9223372036854775807' WHERE key = 'index_generation'"));
    EXPECT_EQ((*db)->bump_index_generation(), INT64_MAX);
    EXPECT_EQ((*db)->index_generation(), INT64_MAX);
    ASSERT_TRUE(conn.execute_batch("DROP TABLE pc_notes_fts"));
    EXPECT_FALSE((*db)->integrity_ok());
    auto memory = PcDatabase::open(":memory:");
    ASSERT_TRUE(memory);
    EXPECT_EQ((*memory)->disk_bytes(), 0U);
}

TEST(PcDatabaseMeta, ConcurrentBumpsFromTwoHandlesNeverRepeatAValue) {
    test::TempDir dir;
    auto path = dir / "s.sqlite3";
    auto a = PcDatabase::open(path);
    auto b = PcDatabase::open(path);
    ASSERT_TRUE(a && b);
    constexpr int kPerThread = 40;
    std::vector<std::int64_t> seen_a;
    std::vector<std::int64_t> seen_b;
    std::thread ta([&] {
        for (int i = 0; i < kPerThread; ++i) seen_a.push_back((*a)->bump_index_generation());
    });
    std::thread tb([&] {
        for (int i = 0; i < kPerThread; ++i) seen_b.push_back((*b)->bump_index_generation());
    });
    ta.join();
    tb.join();
    std::set<std::int64_t> all(seen_a.begin(), seen_a.end());
    all.insert(seen_b.begin(), seen_b.end());
    EXPECT_EQ(all.size(), 2U * kPerThread);
    EXPECT_EQ((*a)->index_generation(), 2 * kPerThread);
}

TEST(ListEncoding, EncodeDecodeAndWholeElementLookups) {
    EXPECT_EQ(encode_list({}), "[]");
    EXPECT_EQ(encode_list({"a", "b"}), R"(["a","b"])");
    EXPECT_EQ(encode_list({"a\"b"}), R"(["a\"b"])");
    EXPECT_EQ(encode_list({"caf\xC3\xA9"}), "[\"caf\xC3\xA9\"]");
    struct Case {
        char const* text;
        std::vector<std::string> items;
    };
    for (auto const& c : {Case{"", {}}, Case{"   ", {}}, Case{"[]", {}}, Case{"a, b\nc", {"a", "b", "c"}},
                          Case{R"([1,"x"])", {"[1", "\"x\"]"}}, Case{R"(["", " a "])", {"", " a "}}})
        EXPECT_EQ(decode_list(c.text), c.items) << c.text;
    EXPECT_EQ(json_fragment("src/a.rs"), R"("src/a.rs")");

    auto db = PcDatabase::open(":memory:");
    ASSERT_TRUE(db);
    test::TempDir dir;
    auto path = dir / "s.sqlite3";
    auto file_db = PcDatabase::open(path);
    ASSERT_TRUE(file_db);
    auto conn = raw(path);
    ASSERT_TRUE(conn.execute_batch(fmt::format(
        "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('{}'), ('{}'), ('{}');", encode_list({"src/a.rs"}),
        encode_list({"SRC/A.RS"}), encode_list({"lib/src/a.rs"}))));
    auto stmt = conn.prepare("SELECT COUNT(*) FROM t WHERE v LIKE ?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, "%" + json_fragment("src/a.rs") + "%"));
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_int64(0), 2);
}

TEST(SqliteErrors, CorruptTextsMakeTheCorruptKind) {
    auto storage = sqlite_error(sqlite::Error{SQLITE_ERROR, SQLITE_ERROR, "no such table: x"});
    EXPECT_EQ(storage.error_class, ErrorClass::Storage);
    EXPECT_EQ(storage.message, "project context storage error: no such table: x");
    for (char const* text : {"file is not a database", "Database Disk Image Is Malformed", "database corruption at 3"})
        EXPECT_EQ(sqlite_error(sqlite::Error{SQLITE_CORRUPT, SQLITE_CORRUPT, text}).error_class, ErrorClass::Corrupt);
}

}  // namespace
}  // namespace ravel::project_context::storage
