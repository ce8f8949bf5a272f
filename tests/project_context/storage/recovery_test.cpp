/*
 * Tests how a project context store is attached, repaired, rebuilt and deleted on disk. Most tests
 * put the store folder into some state (damaged, locked, linked elsewhere, holding a staged
 * rebuild), call the recovery functions and then compare the handle's notes, the files left in the
 * folder and the rows in the database. Observations are also kept in a journal file beside the
 * database, and a fresh or rebuilt database is filled from it. File rows are not in that journal,
 * so the tests use them as a mark to tell the old database from a new one.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "project_context/storage/recovery.h"
#include "project_context/storage/store.h"
#include "storage/sqlite.h"
#include "support/file_strangers.h"
#include "support/pipe_deadline.h"
#include "support/strangers.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::project_context::storage {
namespace {

namespace fs = std::filesystem;

constexpr char const* kKey = "00ff00ff";

// Points the data directory at a temporary folder for one test.
class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string before setenv runs, since changing the environment may
        // invalidate the pointer getenv returned.
        if (char const* old = ::getenv("RAVELTHORN_APP_DATA_DIR")) old_ = old;
        ::setenv("RAVELTHORN_APP_DATA_DIR", dir_.path().c_str(), 1);
        // Spells out by hand the path the store derives from the data directory and the key. If
        // that layout changes, the tests would plant their files where the store never looks.
        folder_ = dir_ / "project-context" / "v1" / kKey;
    }
    void TearDown() override {
        // The optional keeps "was not set" apart from "was set to an empty string", so that each
        // is restored as it was.
        if (old_)
            ::setenv("RAVELTHORN_APP_DATA_DIR", old_->c_str(), 1);
        else
            ::unsetenv("RAVELTHORN_APP_DATA_DIR");
    }
    static AgentObservation journal_record(std::string id) {
        AgentObservation o;
        o.id = std::move(id);
        o.project_key = kKey;
        o.workspace_key = "w";
        // Reads o.id and not the parameter, which has been moved from. The id "o1" gives the claim
        // "c-o1", so records with different ids never share a claim.
        o.claim.id = "c-" + o.id;
        o.claim.claim_text = "text";
        o.claim.scope.project_key = kKey;
        o.claim.created_at = o.claim.updated_at = o.recorded_at = "2026-01-01T00:00:00.000Z";
        return o;
    }
    static std::int64_t count(fs::path const& db, std::string const& sql) {
        // Opens without the create flag, so that counting in a missing database cannot bring an
        // empty one into being.
        auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
        auto stmt = conn->prepare(sql);
        // -1 is a result COUNT(*) cannot give, so a missing table never passes for an empty one.
        if (!stmt || !*stmt->step()) return -1;
        return stmt->column_int64(0);
    }

    test::TempDir dir_;
    fs::path folder_;
    std::optional<std::string> old_;
};

TEST_F(RecoveryTest, FirstAttachCreatesAndStampsAFreshStore) {
    auto handle = open_or_recover(kKey);
    ASSERT_TRUE(handle) << handle.error().message;
    // Creating a store where there was none is not a repair and leaves no note.
    EXPECT_TRUE(handle->notes.empty());
    EXPECT_EQ(handle->folder, folder_);
    EXPECT_EQ(handle->database->stamped_project_key(), kKey);
    EXPECT_TRUE(fs::exists(folder_ / "project-context.sqlite3"));
    // The key becomes a folder name, so one with a separator could lead into another folder.
    // Attaching and deleting must refuse such keys with the same message.
    for (char const* key : {"", "not-hex", "ab/cd"}) {
        auto failed = open_or_recover(key);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message,
                  "project context received an invalid path: project key does not resolve to a store path");
        EXPECT_EQ(delete_local_data(key).error().message, failed.error().message);
    }
}

TEST_F(RecoveryTest, DamagedFileIsQuarantinedAndTheJournalReplayed) {
    fs::create_directories(folder_);
    // A run of one repeated byte has no SQLite header, so the file cannot be read as a database at
    // all.
    test::write_text(folder_ / "project-context.sqlite3", std::string(8192, '\x5A'));
    test::write_text(folder_ / "project-context.sqlite3-wal", "junk");
    // The journal lies beside the database and not in it, which is why its two records outlive the
    // quarantine.
    ObservationJournal journal(folder_ / "observations.jsonl");
    ASSERT_TRUE(journal.append(journal_record("o1")));
    ASSERT_TRUE(journal.append(journal_record("o2")));
    auto handle = open_or_recover(kKey);
    ASSERT_TRUE(handle) << handle.error().message;
    // The notes come in the order of the work: first the quarantine, then the replay into the
    // fresh store.
    ASSERT_EQ(handle->notes.size(), 2U);
    std::regex const quarantined(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z quarantined project-context\.sqlite3: project context data is corrupt: .*)");
    EXPECT_TRUE(std::regex_match(handle->notes[0], quarantined)) << handle->notes[0];
    EXPECT_NE(handle->notes[1].find(" replayed 2 observations from the journal (0 unusable)"), std::string::npos);
    std::vector<std::string> moved;
    for (auto const& entry : fs::directory_iterator(folder_ / "diagnostics"))
        moved.push_back(entry.path().filename().string());
    // Directory order is unspecified. When the stamps are equal, sorting puts the database before
    // its "-wal", because the shorter name is a prefix of the longer one.
    std::sort(moved.begin(), moved.end());
    // SQLite itself may drop the unusable "-wal" while it fails to open the file.
    ASSERT_GE(moved.size(), 1U);
    // The stamp in the file name drops the separators used in the notes: 2026-01-01T00:00:00.000Z
    // would read 20260101T000000000Z.
    EXPECT_TRUE(std::regex_match(moved[0], std::regex(R"(corrupt-\d{8}T\d{6}\d{3}Z-project-context\.sqlite3)")))
        << moved[0];
    EXPECT_EQ(count(folder_ / "project-context.sqlite3", "SELECT COUNT(*) FROM pc_observations"), 2);
    EXPECT_EQ(handle->database->stamped_project_key(), kKey);
}

TEST_F(RecoveryTest, DroppedTableIsRecreatedWithoutQuarantine) {
    // The returned handle is a temporary and is gone after this statement, so the tables below are
    // dropped from a store this test no longer holds open.
    ASSERT_TRUE(open_or_recover(kKey));
    {
        auto conn = sqlite::Connection::open((folder_ / "project-context.sqlite3").string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(conn->execute_batch("DROP TABLE pc_notes_fts; DROP TABLE pc_usage;"));
    }
    auto handle = open_or_recover(kKey);
    ASSERT_TRUE(handle);
    // Missing tables are made again as part of a normal open. Neither a note nor a quarantine
    // folder may appear, since the rest of the file is still good.
    EXPECT_TRUE(handle->notes.empty());
    EXPECT_FALSE(fs::exists(folder_ / "diagnostics"));
    EXPECT_TRUE(handle->database->integrity_ok());
}

TEST_F(RecoveryTest, BusyFileIsLeftAloneAndTheAttachmentFailsAsStorage) {
    {
        auto first = open_or_recover(kKey);
        ASSERT_TRUE(first);
        // This row marks the file: the journal does not hold it, so it would be lost if the busy
        // database were replaced by a fresh one.
        ASSERT_TRUE(first->database->upsert_files(kKey, "", {FileRow{"kept.rs", "h"}}));
    }
    auto locker = sqlite::Connection::open((folder_ / "project-context.sqlite3").string(), SQLITE_OPEN_READWRITE);
    // BEGIN IMMEDIATE takes SQLite's write lock and holds it until the ROLLBACK below, so no other
    // connection can write in the meantime.
    ASSERT_TRUE(locker->execute_batch("BEGIN IMMEDIATE; INSERT INTO pc_meta VALUES ('held', '1');"));
    auto attached = open_or_recover(kKey);  // waits the 5 s busy timeout
    ASSERT_FALSE(attached);
    // A lock says nothing about the state of the file. The error must therefore be of the storage
    // class, and nothing may be moved to quarantine.
    EXPECT_EQ(attached.error().error_class, ErrorClass::Storage);
    EXPECT_FALSE(fs::exists(folder_ / "diagnostics"));
    ASSERT_TRUE(locker->execute_batch("ROLLBACK"));
    auto again = open_or_recover(kKey);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->database->file_fingerprints(kKey, "").size(), 1U);
}

TEST_F(RecoveryTest, StagedRebuildsAreActivatedOrDiscarded) {
    {
        auto handle = open_or_recover(kKey);
        ASSERT_TRUE(handle);
        ASSERT_TRUE(handle->journal->append(journal_record("o1")));
        // Only the live database knows this row. Its absence after the next attach proves that the
        // rebuilt file took over, since a rebuild takes observations from the journal but no file
        // rows.
        ASSERT_TRUE(handle->database->upsert_files(kKey, "", {FileRow{"dropped.rs", "h"}}));
        ASSERT_TRUE(rebuild(*handle));
        EXPECT_TRUE(fs::exists(folder_ / "project-context.rebuilt.sqlite3"));
        ASSERT_TRUE(rebuild(*handle));  // a second rebuild starts from scratch
        // The count stays at 1 after two rebuilds; adding to the first staged file could have
        // doubled the record or failed on its id.
        EXPECT_EQ(count(folder_ / "project-context.rebuilt.sqlite3", "SELECT COUNT(*) FROM pc_observations"), 1);
    }
    // SQLite pairs a "-wal" with a database by name alone, so one left from the old file would be
    // found beside the new one. Activation has to cope with it.
    test::write_text(folder_ / "project-context.sqlite3-wal", "");
    auto handle = open_or_recover(kKey);
    ASSERT_TRUE(handle);
    ASSERT_EQ(handle->notes.size(), 1U);
    EXPECT_NE(handle->notes[0].find(" activated a rebuilt index"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder_ / "project-context.rebuilt.sqlite3"));
    EXPECT_TRUE(handle->database->file_fingerprints(kKey, "").empty());
    EXPECT_EQ(handle->database->stamped_project_key(), kKey);
    // The staged file was used up by the attach, so there is nothing left to activate and the call
    // reports false.
    EXPECT_FALSE(activate_staged_now(folder_));

    // A staged file that is no database must not replace the live one; it is dropped with a note
    // and the attach goes on with what is there.
    test::write_text(folder_ / "project-context.rebuilt.sqlite3", "not a database at all, not even close......");
    auto next = open_or_recover(kKey);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->notes.size(), 1U);
    EXPECT_NE(next->notes[0].find(" discarded an invalid staged rebuild"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder_ / "project-context.rebuilt.sqlite3"));
}

TEST_F(RecoveryTest, RebuildKeepsTheLiveStampOrItsAbsence) {
    fs::create_directories(folder_);
    auto unstamped = PcDatabase::open(folder_ / "project-context.sqlite3");
    ASSERT_TRUE(unstamped);
    // The handle is put together by hand because open_or_recover would stamp the database, and the
    // first half of this test needs one without a stamp.
    StoreHandle handle{*unstamped, std::make_shared<ObservationJournal>(folder_ / "observations.jsonl"), folder_, {}};
    ASSERT_TRUE(rebuild(handle));
    {
        // The block closes the staged database before the next rebuild has to replace that file.
        auto staged = PcDatabase::open(folder_ / "project-context.rebuilt.sqlite3");
        ASSERT_TRUE(staged);
        EXPECT_FALSE((*staged)->stamped_project_key());
        // The staged file carries the full schema version, so its missing stamp was carried over
        // from the live database and is not a sign of an unfinished file.
        EXPECT_EQ((*staged)->schema_version(), 4U);
    }
    // This stamp differs on purpose from the folder's name, kKey: finding "abcdef" in the staged
    // file shows that the stamp is copied from the live database and not derived from the folder.
    ASSERT_TRUE(handle.database->stamp_project_key("abcdef"));
    ASSERT_TRUE(rebuild(handle));
    auto staged = PcDatabase::open(folder_ / "project-context.rebuilt.sqlite3");
    ASSERT_TRUE(staged);
    EXPECT_EQ((*staged)->stamped_project_key(), "abcdef");
}

TEST_F(RecoveryTest, RebuildThatCannotCreateItsFileFailsAndStagesNothing) {
    auto handle = open_or_recover(kKey);
    ASSERT_TRUE(handle);
    // A folder that is not empty at the staged name can neither be opened as a database nor be
    // removed by a plain unlink or rmdir, so the rebuild has no way to create its file.
    fs::create_directories(folder_ / "project-context.rebuilt.sqlite3" / "x");
    auto refused = rebuild(*handle);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(activate_staged_now(folder_));
}

TEST_F(RecoveryTest, DeletionRemovesTheFolderAndReportsWhatIsLeft) {
    // Deleting a store that was never made counts as a success, so a caller can repeat a deletion
    // without special care.
    auto missing = delete_local_data(kKey);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->removed);
    EXPECT_EQ(missing->path, folder_.string());
    // Compares the text and not parsed values, which also fixes the order of the fields. The path
    // goes in unescaped, so it must hold no character that JSON would escape.
    EXPECT_EQ(dump_json(to_json(*missing)),
              fmt::format(R"({{"removed":true,"path":"{}","remaining":[]}})", folder_.string()));
    {
        auto handle = open_or_recover(kKey);
        ASSERT_TRUE(handle);
        ASSERT_TRUE(handle->journal->append(journal_record("o")));
    }
    auto removed = delete_local_data(kKey);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->removed);
    EXPECT_TRUE(removed->remaining.empty());
    EXPECT_FALSE(fs::exists(folder_));
    // Only the folder of this key goes; its parent stays because it can hold the stores of other
    // keys.
    EXPECT_TRUE(fs::exists(folder_.parent_path()));
}

// The deletion goes through descriptors and removes only what is the
// application's own: a second name of a file outside, another user's file
// and a link in the store folder stay as they are (and so does the folder
// holding them), each named in the log and listed; a store folder that is
// itself a link stays, and what it names.
TEST_F(RecoveryTest, DeletionLeavesWhatIsNoneOfItsOwnAndListsIt) {
    for (auto const kind : {test::StrangerKind::SecondName, test::StrangerKind::OtherUsersFile,
                            test::StrangerKind::Link}) {
        for (bool const store_itself : {false, true}) {
            SCOPED_TRACE(std::string(test::describe(kind)) + (store_itself ? " as the store" : " in the store"));
            // Only a link can stand in for the store folder itself, so the two loops give four
            // cases: three kinds inside the store and one link as the store.
            if (store_itself && kind != test::StrangerKind::Link) continue;
            // remove_all deletes a link without following it, so clearing up after the last round
            // does not reach through a planted link.
            fs::remove_all(folder_);
            fs::remove_all(dir_ / "outside");
            std::optional<test::PlantedStranger> stranger;
            if (store_itself) {
                test::write_text(dir_ / "outside" / "users" / "notes.txt", "the user's own\n");
                fs::create_directories(folder_.parent_path());
                fs::create_directory_symlink(dir_ / "outside" / "users", folder_);
            } else {
                ASSERT_TRUE(open_or_recover(kKey));
                // The stranger sits one level down, in "diagnostics", so that the deletion has to
                // descend and then keep every folder on the way to it.
                stranger = test::plant_stranger(kind, folder_ / "diagnostics" / "kept", dir_ / "outside");
                if (!stranger) continue;  // not here
            }
            test::WarningCapture warnings;
            auto report = delete_local_data(kKey);
            ASSERT_TRUE(report);
            EXPECT_FALSE(report->removed);
            if (store_itself) {
                EXPECT_TRUE(fs::is_symlink(folder_));
                EXPECT_EQ(test::read_text(dir_ / "outside" / "users" / "notes.txt"), "the user's own\n");
                // Here the list holds the name of the store folder itself, since the link at that
                // place is what remains.
                EXPECT_EQ(report->remaining, std::vector<std::string>{kKey});
                continue;
            }
            EXPECT_TRUE(test::stands_as_planted(*stranger));
            // The list names entries directly in the store folder: "diagnostics" stands for the
            // file kept below it, while the database and the rest of the store are gone.
            EXPECT_EQ(report->remaining, std::vector<std::string>{"diagnostics"});
            ASSERT_TRUE(fs::is_directory(folder_ / "diagnostics"));
            EXPECT_EQ(test::names_in(folder_ / "diagnostics"), std::vector<std::string>{"kept"});
            EXPECT_NE(warnings.text().find((folder_ / "diagnostics" / "kept").string() + " as it is"),
                      std::string::npos)
                << warnings.text();
        }
    }
}

// What a folder of the user's holds that a store folder reached through a
// link would find, or write, there.
std::map<std::string, std::string> const kUsersStoreFiles{
    {"project-context.sqlite3", std::string(4096, '\x5A')},
    {"project-context.rebuilt.sqlite3", "the user's own\n"},
    {"observations.jsonl", "the user's own\n"},
    {"diagnostics/kept.txt", "the user's own\n"},
};

// A folder of the store (its own folder, "v1", "project-context") a link to a
// folder of the user's: the attachment fails with the io kind naming it, and
// nothing is made, moved or replaced in the user's folder.
TEST_F(RecoveryTest, AStoreFolderThatIsALinkIsRefusedAndNothingIsMadeThere) {
    // Tries the link at each of the three levels the store owns, from its own folder up to
    // "project-context".
    for (fs::path const& folder : {folder_, folder_.parent_path(), folder_.parent_path().parent_path()}) {
        SCOPED_TRACE(folder.filename().string());
        fs::remove_all(dir_ / "project-context");
        fs::remove_all(dir_ / "users");
        std::map<std::string, std::string> files;
        // The user's files must lie where the store would find them through the link. With "v1"
        // linked, the journal is placed at "00ff00ff/observations.jsonl"; with the store folder
        // itself linked, the relative path is "." and lexically_normal removes it.
        fs::path const below = folder_.lexically_relative(folder);
        for (auto const& [name, text] : kUsersStoreFiles) files[(below / name).lexically_normal().string()] = text;
        test::UsersFolder users(dir_ / "users", files);
        users.link_at(folder);
        test::WarningCapture warnings;
        auto attached = open_or_recover(kKey);
        ASSERT_FALSE(attached) << "attached through the link";
        // The error names the level that is the link, not the store folder below it.
        EXPECT_EQ(attached.error().message, "project context io error: " + folder.string() + " is a symbolic link");
        EXPECT_NE(warnings.text().find(folder.string() + " is a symbolic link; it is left as it is"), std::string::npos)
            << warnings.text();
        EXPECT_FALSE(activate_staged_now(folder_));
        // This journal is built without a handle, to show that it refuses the link by itself:
        // append and compact report failure, while read_all gives an empty list.
        ObservationJournal journal(folder_ / "observations.jsonl", dir_.path());
        EXPECT_FALSE(journal.append(journal_record("o")));
        EXPECT_FALSE(journal.compact(1));
        EXPECT_TRUE(journal.read_all().empty());
        EXPECT_TRUE(users.untouched());
    }
}

// A damaged store whose quarantine folder is a link to a folder of the
// user's: the link is moved aside whole and named, and the damaged file goes
// into a quarantine folder of the application's own.
TEST_F(RecoveryTest, AQuarantineFolderThatIsALinkIsMovedAsideWhole) {
    fs::create_directories(folder_);
    test::write_text(folder_ / "project-context.sqlite3", std::string(8192, '\x5A'));
    test::UsersFolder users(dir_ / "users");
    users.link_at(folder_ / "diagnostics");
    test::WarningCapture warnings;
    auto handle = open_or_recover(kKey);
    ASSERT_TRUE(handle) << handle.error().message;
    ASSERT_EQ(handle->notes.size(), 2U);
    EXPECT_NE(handle->notes[0].find(" quarantined project-context.sqlite3: project context data is corrupt"),
              std::string::npos);
    EXPECT_TRUE(users.untouched());
    auto const aside = test::moved_aside_from(folder_ / "diagnostics");
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_TRUE(fs::is_symlink(aside[0]));
    EXPECT_EQ(fs::read_symlink(aside[0]), users.path());
    EXPECT_NE(warnings.text().find("is a symbolic link; it was moved aside to " + debug_quote(aside[0].native())),
              std::string::npos)
        << warnings.text();
    // symlink_status does not follow links, so a link to a folder would fail this check; the
    // quarantine folder has to be a real one.
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(folder_ / "diagnostics")));
    auto const quarantined = test::names_in(folder_ / "diagnostics");
    ASSERT_EQ(quarantined.size(), 1U);
    EXPECT_TRUE(quarantined[0].starts_with("corrupt-")) << quarantined[0];
    // The damaged bytes are kept as they were, so the file can still be examined after the repair.
    EXPECT_EQ(test::read_text(folder_ / "diagnostics" / quarantined[0]), std::string(8192, '\x5A'));
}

// The store folder exchanged again and again with a link to a folder of the
// user's while stores are attached, journaled, compacted, rebuilt and
// activated: nothing is made, changed or removed in the user's folder.
TEST_F(RecoveryTest, AStoreFolderExchangedWithALinkWhileItIsWorkedTakesNothingOfTheUsers) {
    ASSERT_TRUE(open_or_recover(kKey));
    test::UsersFolder users(dir_ / "users", kUsersStoreFiles);
    {
        // The inner block limits the swapper's life, so the user's folder is compared only after
        // the exchanges are over.
        test::FolderSwapper swapper(folder_, users.path());
        // Each call may meet the real folder or the link, so success and failure are both
        // acceptable and the results are dropped. What counts is the state of the user's folder at
        // the end.
        for (int i = 0; i < 30; ++i) {
            ObservationJournal journal(folder_ / "observations.jsonl", dir_.path());
            (void)journal.append(journal_record(fmt::format("o{}", i)));
            (void)journal.compact(10);
            if (auto handle = open_or_recover(kKey)) (void)rebuild(*handle);
            (void)activate_staged_now(folder_);
        }
        // Without a single exchange the loop would have proved nothing, so at least one is
        // required.
        EXPECT_GT(swapper.swaps(), 0u);
    }
    EXPECT_TRUE(users.untouched());
}

// A stranger at the live file's name (a link to a database or a folder of
// the user's, dangling or not, another user's file, a pipe, a folder) is
// never opened: it is moved whole into the quarantine folder, named in the
// notes and the log, and a fresh store replays the journal. A second name of
// a database (a hard-link copy of the data folder) is no stranger and never
// quarantined: the store takes it into a file of its own, the other name
// keeping its bytes.
TEST_F(RecoveryTest, AStrangerAtTheLiveFilesNameIsQuarantinedWhole) {
    for (auto const& c : test::every_file_stranger()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        fs::remove_all(dir_ / "outside");
        fs::path const users_db = dir_ / "outside" / "users.sqlite3";
        fs::create_directories(users_db.parent_path());
        {
            // The connection closes at the end of the block, before the file's bytes are recorded
            // for the later comparison.
            auto conn = sqlite::Connection::open(users_db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            ASSERT_TRUE(conn->execute_batch("CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine');"));
        }
        std::string const users_bytes = test::read_text(users_db);
        fs::create_directories(folder_);
        // One record in the journal lets the fresh store prove at the end that it was filled by a
        // replay.
        ASSERT_TRUE(ObservationJournal(folder_ / "observations.jsonl").append(journal_record("o1")));
        fs::path const live = folder_ / "project-context.sqlite3";
        if (!c.plant(live, users_db)) continue;  // not here
        struct stat planted {};
        // lstat describes the entry itself and not what a link points to, so the check further
        // down can tell that this very entry was moved and not a copy of it.
        ASSERT_EQ(::lstat(live.c_str(), &planted), 0);
        // Opening a named pipe can block until another process opens its other end. The deadline
        // keeps such a mistake from hanging the whole test run.
        auto handle = test::within_pipe_deadline(live, [&] { return open_or_recover(kKey); });
        ASSERT_TRUE(handle) << handle.error().message;
        // The store takes over the content, so the "notes" row is found under the live name. It is
        // a separate file by then, so writes to the store cannot reach the other name.
        if (test::is_second_name(c)) {
            EXPECT_TRUE(handle->notes.empty()) << handle->notes[0];
            EXPECT_FALSE(fs::exists(folder_ / "diagnostics"));
            EXPECT_EQ(count(live, "SELECT COUNT(*) FROM notes"), 1);
            EXPECT_FALSE(fs::equivalent(live, users_db));
            EXPECT_EQ(test::read_text(users_db), users_bytes);
            continue;
        }
        ASSERT_EQ(handle->notes.size(), 2U);
        EXPECT_NE(handle->notes[0].find(" quarantined project-context.sqlite3: project context io error: " +
                                        live.string() + " " + c.why),
                  std::string::npos)
            << handle->notes[0];
        auto const quarantined = test::names_in(folder_ / "diagnostics");
        ASSERT_EQ(quarantined.size(), 1U);
        EXPECT_TRUE(test::is_planted_entry(planted, folder_ / "diagnostics" / quarantined[0]));
        EXPECT_EQ(count(live, "SELECT COUNT(*) FROM pc_observations"), 1);
        EXPECT_EQ(test::read_text(users_db), users_bytes);
        EXPECT_TRUE(test::nothing_made_outside(users_db));
    }
}

// A staged rebuild put in place where a stranger took the live file's name:
// the stranger is moved aside whole, never replaced. A second name there
// loses this name alone, the other name keeping its file.
TEST_F(RecoveryTest, AStagedRebuildMovesAStrangerAtTheLiveFilesNameAsideWhole) {
    for (auto const& c : test::every_file_stranger()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        fs::remove_all(dir_ / "outside");
        test::write_text(dir_ / "outside" / "users.txt", "the user's own\n");
        {
            auto handle = open_or_recover(kKey);
            ASSERT_TRUE(handle);
            ASSERT_TRUE(rebuild(*handle));
        }
        fs::path const live = folder_ / "project-context.sqlite3";
        // Frees the live name for the stranger, while the rebuild made above stays staged beside
        // it.
        fs::remove(live);
        if (!c.plant(live, dir_ / "outside" / "users.txt")) continue;  // not here
        struct stat planted {};
        ASSERT_EQ(::lstat(live.c_str(), &planted), 0);
        // Calls the activation directly. An attach could deal with the stranger in its own way
        // first, and the test would no longer show what activation does.
        EXPECT_TRUE(activate_staged_now(folder_));
        auto const moved = test::moved_aside_from(live);
        if (test::is_second_name(c)) {
            EXPECT_TRUE(moved.empty());
        } else {
            ASSERT_EQ(moved.size(), 1U);
            EXPECT_TRUE(test::is_planted_entry(planted, moved[0]));
        }
        EXPECT_EQ(test::read_text(dir_ / "outside" / "users.txt"), "the user's own\n");
        EXPECT_TRUE(test::nothing_made_outside(dir_ / "outside" / "users.txt"));
        // Shows that the file now at the live name is a usable store and not just something that
        // was moved there.
        EXPECT_TRUE(open_validated(live));
    }
}

// Makes a file impossible to remove, also for the super-user (the
// immutable flag), for as long as it lives; false when the file system or
// the process cannot set the flag.
class ImmutableFile {
public:
    explicit ImmutableFile(fs::path path) : path_(std::move(path)) { set_ = change(true); }
    // Clears the flag only if this object set it. While the flag stands, the fixture's temporary
    // folder could not be removed, so the object has to die before the fixture does.
    ~ImmutableFile() {
        if (set_) change(false);
    }
    bool set() const { return set_; }

private:
    bool change(bool on) {
        // Read access is enough to change the flags, and it is needed for the way back: an
        // immutable file cannot be opened for writing.
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // The current flags are read first and one bit is changed in them, because the second
        // ioctl replaces the whole set and would otherwise clear the others.
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }
    fs::path path_;
    bool set_ = false;
};

TEST_F(RecoveryTest, DeletionWithAFileThatCannotBeRemovedListsIt) {
    ASSERT_TRUE(open_or_recover(kKey));
    test::write_text(folder_ / "stuck", "x");
    ImmutableFile stuck(folder_ / "stuck");
    // Setting the flag needs a privilege and a file system that supports it; where either is
    // lacking, the test is skipped and not failed.
    if (!stuck.set()) GTEST_SKIP() << "the file system cannot make a file immutable here";
    test::WarningCapture warnings;
    auto report = delete_local_data(kKey);
    EXPECT_NE(warnings.text().find("project context deletion incomplete: "), std::string::npos);
    // A partial deletion is not an error: the call succeeds, with removed set to false and the
    // leftovers listed.
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->removed);
    // Looks for "stuck" among the entries and does not compare the whole list, so the test does
    // not depend on what else was left behind.
    EXPECT_NE(std::find(report->remaining.begin(), report->remaining.end(), "stuck"), report->remaining.end());
    EXPECT_TRUE(std::is_sorted(report->remaining.begin(), report->remaining.end()));
    EXPECT_EQ(report->path, folder_.string());
}

TEST_F(RecoveryTest, KilledWriterLeavesAStoreThatOpensWithEveryCommittedRow) {
    // Creates the store and lets the handle go before the fork, since an SQLite connection must
    // not be carried into a child process.
    ASSERT_TRUE(open_or_recover(kKey));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit or the kill. A normal return would run the fixture's
    // cleanup in the child as well and delete the folder the parent still uses.
    if (child == 0) {
        // An initial build: batches of file rows, each followed by a bump.
        ::close(report[0]);
        auto handle = open_or_recover(kKey);
        if (!handle) ::_exit(2);
        for (int batch = 0;; ++batch) {
            std::vector<FileRow> rows;
            for (int i = 0; i < 200; ++i) rows.push_back(FileRow{fmt::format("b{}/f{}.rs", batch, i), "h"});
            if (!handle->database->upsert_files(kKey, "w", rows)) ::_exit(3);
            std::int64_t const generation = handle->database->bump_index_generation();
            // Sent only after the rows and the new generation are stored, so a number the parent
            // has read stands for finished work. The first batch reports 200 rows, the eighth
            // 1600.
            std::int64_t const progress[2] = {(batch + 1) * 200, generation};
            // A record is 16 bytes, well below the size up to which a pipe write is atomic, so the
            // parent never reads half of one.
            if (::write(report[1], progress, sizeof progress) != sizeof progress) ::_exit(4);
        }
    }
    ::close(report[1]);
    std::int64_t last[2] = {0, 0};
    // The parent has closed its own write end, so if the child dies early, read returns 0 and the
    // assertion fails where it would otherwise wait forever.
    for (int seen = 0; seen < 8; ++seen)
        ASSERT_EQ(::read(report[0], last, sizeof last), static_cast<ssize_t>(sizeof last));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits until the killed process is really gone, so that its file locks are released before
    // the store is opened again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(report[0]);
    auto handle = open_or_recover(kKey);
    ASSERT_TRUE(handle) << handle.error().message;
    // SQLite's own log deals with a write cut off by the kill, so this open must not count as a
    // repair.
    EXPECT_TRUE(handle->notes.empty());
    EXPECT_FALSE(fs::exists(folder_ / "diagnostics"));
    // At least and not exactly: the child may have stored further batches between the last report
    // read and the kill.
    EXPECT_GE(static_cast<std::int64_t>(handle->database->file_fingerprints(kKey, "w").size()), last[0]);
    EXPECT_GE(handle->database->index_generation(), last[1]);
}

}  // namespace
}  // namespace ravel::project_context::storage
