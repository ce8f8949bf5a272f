/*
 * Checks the opt-in log of product events: how a project path becomes a keyed hash, how the key
 * file is made and guarded, what each event stores, and what an export contains. Recording reads
 * the settings flag, obtains the key from the data folder, hashes the normalised path and adds
 * rows to the database; exporting reads those rows back and writes JSON. The fixture supplies a
 * temporary data folder and database, and its tests must enable metrics before they expect rows.
 * One test runs separate processes to make them compete for the key.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/time_format.h"
#include "process/subprocess.h"
#include "settings/loop_metrics.h"
#include "storage/database.h"
#include "support/build_paths.h"
#include "support/file_strangers.h"
#include "support/pipe_deadline.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;

TEST(LoopMetricsIdentity, NormalisedPaths) {
    struct Case {
        char const* input;
        char const* want;
    };
    // A drive letter followed by a separator, or two leading slashes of either kind, marks a path
    // whose case is folded and whose backslashes become slashes. "C:" has no separator and stays
    // as it is, while "C:/" folds to "c:/" and then loses its last slash. In other paths a
    // backslash is an ordinary character, so "a\b\" is untouched, and surrounding spaces are kept.
    Case const cases[] = {
        {"C:\\Users\\Me\\Repo\\", "c:/users/me/repo"}, {"//Server/Share/", "//server/share"},
        {"\\\\Server\\Share", "//server/share"},       {"/Users/Me/Repo/", "/Users/Me/Repo"},
        {"/", "/"},                                    {"repo/", "repo"},
        {"C:", "C:"},                                  {"C:/", "c:"},
        {"///", ""},                                   {"a\\b\\", "a\\b\\"},
        {"", ""},                                      {" /x/ ", " /x/ "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_project_path(c.input), c.want);
    }
}

TEST(LoopMetricsIdentity, KeyedHash) {
    // HMAC-SHA-256 vectors (RFC 4231 cases 2 and 6, the latter with a key
    // longer than a block) and the empty message under the empty key.
    EXPECT_EQ(hash_project_id("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hash_project_id(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(hash_project_id("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    std::string key(32, 'k');
    // The path is normalised before hashing, so two spellings of one folder share an identifier.
    // Case still separates /A/b from /a/b, and another key gives another identifier for the same
    // path.
    EXPECT_EQ(hash_project_id(key, "C:\\Users\\Me\\Repo\\"), hash_project_id(key, "c:/users/me/repo"));
    EXPECT_EQ(hash_project_id(key, "/a/b/"), hash_project_id(key, "/a/b"));
    EXPECT_NE(hash_project_id(key, "/A/b"), hash_project_id(key, "/a/b"));
    EXPECT_NE(hash_project_id(key, "/a/b"), hash_project_id(std::string(32, 'j'), "/a/b"));
}

TEST(LoopMetricsIdentity, EventNames) {
    EXPECT_EQ(*json::read<LoopEventName>(Json("spec_saved")), LoopEventName::SpecSaved);
    EXPECT_EQ(json::read<LoopEventName>(Json("Project_opened")).error(),
              "unknown variant `Project_opened`, expected one of `project_opened`, `first_feature_started`, "
              "`first_feature_completed`, `session_returned`, `recall_offered`, `recall_accepted`, `spec_saved`, "
              "`pairing_started`, `pairing_succeeded`, `remote_approval_resolved`");
    // Matching is exact: neither case nor a leading space is forgiven.
    EXPECT_FALSE(json::read<LoopEventName>(Json(" spec_saved")));
}

// A database opened with the whole schema, as start-up opens it.
struct LoopMetricsTest : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<Database> opened = Database::open((dir / "ravelthorn.db").string()).value();
    // Refers into the object held by opened, so it must be declared after it: members are
    // initialised in declaration order.
    Database& db = *opened;
    std::filesystem::path key_file = dir / "loop-metrics.key";

    void SetUp() override { ::setenv("RAVELTHORN_APP_DATA_DIR", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("RAVELTHORN_APP_DATA_DIR"); }

    // Tests call this before recording, since with the flag off a record succeeds without storing
    // anything.
    void enable(bool on = true) {
        test::write_text(dir / "settings.json",
                         Json{{"loopMetricsEnabled", on}, {"superBroOptInMigrated", true}}.dump());
    }
    // The kind argument fills the last field of the input; the Export test uses it to plant a
    // forbidden value in a stored row.
    SettingsResult<void> record(LoopEventName e, std::optional<std::string> path, SystemTime at,
                                std::optional<std::string> kind = std::nullopt) {
        return record_loop_event(db, LoopEventInput{e, std::move(path), std::nullopt, std::nullopt, std::move(kind)},
                                 at);
    }
    std::vector<LoopEventRow> rows() { return *list_loop_events(db); }
};

// Thursday 2026-01-29 12:00 UTC is in ISO week 2026-W05.
SystemTime const kThursday = std::chrono::sys_days{std::chrono::year{2026} / 1 / 29} + 12h;

// The key is used only when it is the application's own: none that a
// stranger at its name would lend (a link to a file outside, another user's
// file) is used and a pipe there is not waited on; a new key of the
// application's takes its place, the stranger moved aside whole and named in
// the log, the file outside as it was. A folder there stays, and no key is
// made. A key file with another name too is the key, read as it is.
TEST_F(LoopMetricsTest, AStrangerAtTheKeysNameLendsNoKey) {
    auto const outside = dir / "outside.key";
    // The lent key is 32 bytes, as long as a generated one, so only its content can show that it
    // was used.
    std::string const lent(32, 'k');
    for (auto const& c : test::kFileStrangers) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(key_file);
        // Entries moved aside in an earlier case must go too, or the check for exactly one of them
        // below would count leftovers.
        for (auto const& aside : test::moved_aside_from(key_file)) std::filesystem::remove_all(aside);
        test::write_text(outside, lent);
        if (!c.plant(key_file, outside)) continue;
        struct stat planted {};
        // lstat describes the entry itself and does not follow a link, so the later checks can
        // recognise the planted link and not the file it points to.
        ASSERT_EQ(::lstat(key_file.c_str(), &planted), 0);
        bool const folder = S_ISDIR(planted.st_mode);
        test::WarningCapture warnings;
        auto key = test::within_pipe_deadline(key_file, [] { return loop_metrics_key(); });
        EXPECT_EQ(test::read_text(outside), lent);
        if (test::is_second_name(c)) {  // a hard-link copy of the data folder: the key, read as it is
            EXPECT_EQ(key, lent);
            EXPECT_TRUE(test::is_planted_entry(planted, key_file));
            EXPECT_TRUE(test::moved_aside_from(key_file).empty());
            continue;
        }
        if (folder) {
            EXPECT_FALSE(key) << "no key takes a folder's place";
            EXPECT_TRUE(test::is_planted_entry(planted, key_file));
            continue;
        }
        ASSERT_TRUE(key) << key.error();
        EXPECT_NE(*key, lent);
        EXPECT_NE(*key, "another user's text\n");
        struct stat st {};
        ASSERT_EQ(::lstat(key_file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask 07777 also covers the set-user, set-group and sticky bits, so none of them may
        // be set on the new key.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(test::read_text(key_file), *key);
        auto const aside = test::moved_aside_from(key_file);
        ASSERT_EQ(aside.size(), 1u);
        // The moved entry must be the very one planted, not a copy of its content.
        EXPECT_TRUE(test::is_planted_entry(planted, aside[0]));
        EXPECT_NE(warnings.text().find(fmt::format("[loop-metrics] The key file \"{}\" {}; it was moved aside to \"{}\"",
                                                   key_file.string(), c.why, aside[0].string())),
                  std::string::npos)
            << warnings.text();
    }
}

// Four starts at once on a fresh data folder (or one whose key file is
// empty), each recording the opening of one project: the first key to land
// is the key and every start hashes the project under it, so the project has
// one identifier, the key's on disk.
TEST(LoopMetricsKey, FourStartsAtOnceGiveAProjectOneIdentifier) {
    test::TempDir dir;
    for (int round = 0; round < 8; ++round) {
        // Odd rounds begin with an empty key file and even rounds with none, so each starting
        // state is raced four times.
        bool const empty_key = round % 2 == 1;
        SCOPED_TRACE(fmt::format("round {}{}", round, empty_key ? ", the key file empty" : ""));
        auto const data = dir / fmt::format("round-{}", round);
        std::filesystem::create_directories(data);
        if (empty_key) test::write_text(data / "loop-metrics.key", "");
        test::write_text(data / "settings.json",
                         Json{{"loopMetricsEnabled", true}, {"superBroOptInMigrated", true}}.dump());
        // Opened once before the children start, so they find an existing database; the handle is
        // dropped at the end of the statement.
        ASSERT_TRUE(Database::open((data / "ravelthorn.db").string()));
        test::ScopedEnv env;
        env.set("RAVELTHORN_APP_DATA_DIR", data.string());
        std::vector<Child> starts;
        for (int n = 0; n < 4; ++n) {
            auto start = spawn(SpawnOptions{.argv = {test::build_program("ravel_settings_writer").string(), "opened",
                                                     "/srv/app"},
                                            .in = Stdio::Pipe,
                                            .out = Stdio::Null,
                                            .err = Stdio::Inherit});
            ASSERT_TRUE(start) << start.error().message();
            starts.push_back(std::move(*start));
        }
        // The pipes are closed only after all four children have been spawned, so end-of-file
        // reaches them close together and not one by one as they start.
        for (auto& start : starts) start.stdin_pipe().reset();
        for (auto& start : starts) {
            auto ended = start.wait_for(std::chrono::seconds(60));
            // Two checks are needed: the wait itself may fail, or it may succeed without yielding
            // an exit status.
            ASSERT_TRUE(ended && *ended);
            EXPECT_TRUE((*ended)->success()) << (*ended)->describe();
        }
        auto db = Database::open((data / "ravelthorn.db").string());
        ASSERT_TRUE(db);
        auto rows = list_loop_events(**db);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), 4u);
        std::set<std::string> ids;
        // A row without a hash becomes an empty string in the set, which then no longer equals the
        // single expected identifier.
        for (auto const& row : *rows) ids.insert(row.project_id_hash.value_or(""));
        EXPECT_EQ(ids, std::set<std::string>{hash_project_id(test::read_text(data / "loop-metrics.key"), "/srv/app")});
        // No entry whose name starts with a dot and the key's name may remain after the race.
        for (auto const& entry : std::filesystem::directory_iterator(data))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".loop-metrics.key")) << entry.path();
    }
}

TEST_F(LoopMetricsTest, OffRecordsNothing) {
    // Switched off, recording reports success but writes no row and does not even create the key
    // file.
    enable(false);
    ASSERT_TRUE(record(LoopEventName::ProjectOpened, "/p", kThursday));
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(std::filesystem::exists(key_file));
}

TEST_F(LoopMetricsTest, RecordingRules) {
    enable();
    EXPECT_EQ(record(LoopEventName::FirstFeatureStarted, std::nullopt, kThursday).error(),
              "first_feature_started requires a project path");
    EXPECT_EQ(record(LoopEventName::SpecSaved, "   ", kThursday).error(), "spec_saved requires a project path");
    EXPECT_TRUE(rows().empty());
    struct stat st {};
    // Both calls were refused and no row was stored, yet the key file exists: the key is obtained
    // even when the path is then rejected.
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Pairing events belong to no project, so the path given here is dropped and both hash and
    // week stay empty.
    ASSERT_TRUE(record(LoopEventName::PairingStarted, "/ignored", kThursday));
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].event, "pairing_started");
    EXPECT_FALSE(r[0].project_id_hash);
    EXPECT_FALSE(r[0].week);
    EXPECT_EQ(r[0].recorded_at, "2026-01-29T12:00:00+00:00");
    EXPECT_EQ(r[0].id.size(), 36u);

    // The same project opened twice in one week, then in a later week.
    ASSERT_TRUE(record(LoopEventName::ProjectOpened, " /srv/app/ ", kThursday + 1s));
    ASSERT_TRUE(record(LoopEventName::ProjectOpened, "/srv/app", kThursday + 2s));
    // One pairing row and two openings make three: opening a project again in the same week adds
    // no session_returned.
    EXPECT_EQ(rows().size(), 3u);
    // Seven days on is 2026-02-05, in week W06. The opening stores two rows, project_opened and
    // session_returned, which brings the total from three to five.
    ASSERT_TRUE(record(LoopEventName::ProjectOpened, "/srv/app", kThursday + std::chrono::days(7)));
    r = rows();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1].week, "2026-W05");
    EXPECT_EQ(r[1].project_id_hash, r[2].project_id_hash);
    EXPECT_EQ(r[1].project_id_hash->size(), 64u);
    auto later = std::vector<LoopEventRow>(r.begin() + 3, r.end());
    // Both rows carry the same time, so their order is not relied on; sorting names downwards puts
    // session_returned first.
    std::sort(later.begin(), later.end(), [](auto const& a, auto const& b) { return a.event > b.event; });
    EXPECT_EQ(later[0].event, "session_returned");
    EXPECT_EQ(later[1].event, "project_opened");
    for (auto const& row : later) {
        EXPECT_EQ(row.week, "2026-W06");
        EXPECT_EQ(row.recorded_at, "2026-02-05T12:00:00+00:00");
        EXPECT_EQ(row.project_id_hash, r[1].project_id_hash);
    }
    // Only project_opened and session_returned carry the week.
    ASSERT_TRUE(record(LoopEventName::RecallOffered, "/srv/app", kThursday));
    // The new row has an earlier time than the last ones and rows are listed by time, so it is
    // found by name and not taken from the end.
    for (auto const& row : rows())
        if (row.event == "recall_offered") {
            EXPECT_FALSE(row.week);
            EXPECT_EQ(row.project_id_hash, r[1].project_id_hash);
        }
}

TEST_F(LoopMetricsTest, KeyFile) {
    enable();
    // An empty key file counts as no key and is filled with 32 fresh bytes. A non-empty one is
    // used whatever its length, so "short" stays and becomes the key. The second hash also shows
    // that a changed file takes effect on the next record.
    test::write_text(key_file, "");
    ASSERT_TRUE(record(LoopEventName::RecallOffered, "/p", kThursday));
    auto key = test::read_text(key_file);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(rows().back().project_id_hash, hash_project_id(key, "/p"));
    test::write_text(key_file, "short");
    // One second later, so that this row sorts last and rows().back() finds it.
    ASSERT_TRUE(record(LoopEventName::RecallAccepted, "/p", kThursday + 1s));
    EXPECT_EQ(test::read_text(key_file), "short");
    EXPECT_EQ(rows().back().project_id_hash, hash_project_id("short", "/p"));
}

TEST_F(LoopMetricsTest, Export) {
    enable();
    // Neither out nor nested exists yet; the export creates the missing folders.
    auto dest = dir / "out" / "nested" / "export.json";
    SystemTime now = kThursday + std::chrono::days(30);
    ASSERT_EQ(export_loop_events(db, dest, now), 0u);
    EXPECT_EQ(test::read_text(dest), "{\n  \"exportedAt\": \"2026-02-28T12:00:00+00:00\",\n  \"events\": [],\n"
                                     "  \"wauProjectsLast7Days\": 0,\n  \"pairingStarted\": 0,\n"
                                     "  \"pairingSucceeded\": 0\n}");

    // The window is 7 × 86400 = 604800 seconds and includes its far edge: this opening counts, and
    // the next, one second older, does not.
    ASSERT_TRUE(record(LoopEventName::ProjectOpened, "/exactly-seven-days", now - 604800s));
    ASSERT_TRUE(record(LoopEventName::ProjectOpened, "/a-second-more", now - 604801s));
    ASSERT_TRUE(record(LoopEventName::ProjectOpened, "/today", now));
    // The trailing slash normalises away, so this is the same project as the line before and the
    // week's total is two projects, not three.
    ASSERT_TRUE(record(LoopEventName::ProjectOpened, "/today/", now));
    // The pairing totals have no time window, so this start from 100 days ago is counted and
    // pairingStarted is 2.
    ASSERT_TRUE(record(LoopEventName::PairingStarted, std::nullopt, now - std::chrono::days(100)));
    ASSERT_TRUE(record(LoopEventName::PairingStarted, std::nullopt, now));
    ASSERT_TRUE(record(LoopEventName::PairingSucceeded, std::nullopt, now));
    ASSERT_EQ(export_loop_events(db, dest, now), 7u);
    Json doc = *parse_json(test::read_text(dest));
    EXPECT_EQ(doc["wauProjectsLast7Days"], 2);
    EXPECT_EQ(doc["pairingStarted"], 2);
    EXPECT_EQ(doc["pairingSucceeded"], 1);
    EXPECT_EQ(doc["events"].size(), 7u);
    // Events are exported oldest first, although this one was recorded fifth.
    EXPECT_EQ(doc["events"][0]["recordedAt"], rfc3339_utc(now - std::chrono::days(100)));
    EXPECT_EQ(doc["events"][0].size(), 8u);
    // A field without a value is written as null and not left out, so the event still has all
    // eight keys.
    EXPECT_TRUE(doc["events"][0]["durationS"].is_null());

    // A stored value naming a path field refuses every later export.
    ASSERT_TRUE(record(LoopEventName::PairingStarted, std::nullopt, now, "projectPath"));
    EXPECT_EQ(export_loop_events(db, dest, now).error(), "export refused: payload contained a project path field");
    EXPECT_TRUE(export_loop_events(db, dir / "nofile" / "x", now).error().starts_with("export refused"));
}

TEST_F(LoopMetricsTest, ExportFailures) {
    test::write_text(dir / "blocker", "x");
    // The prefix names the step that failed. Here a plain file stands where the parent folder
    // should be; below, the parent is fine but the destination is itself a folder, so only the
    // write fails.
    EXPECT_EQ(export_loop_events(db, dir / "blocker" / "x.json").error(),
              "export dir: Not a directory (os error 20)");
    EXPECT_EQ(export_loop_events(db, dir.path()).error(), "export write: Is a directory (os error 21)");
}

}  // namespace
}  // namespace ravel
