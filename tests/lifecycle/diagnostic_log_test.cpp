#include "lifecycle/diagnostic_log.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/own_files.h"
#include "core/private_folders.h"
#include "support/file_strangers.h"
#include "support/homeless_user.h"
#include "support/neighbours_entries.h"
#include "support/stranded_temporaries.h"
#include "support/strangers.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

using namespace std::chrono;

TEST(DiagnosticLog, CategoryAndLineCleaning) {
    struct Case {
        std::string category;
        std::string want;
    };
    Case const cases[] = {
        {"wake", "wake"},
        {"a/b c", "a_b_c"},
        {"", "default"},
        {"\xC3\xA9", "_"},                        // one non-ASCII letter
        {"\xC3\xA9\xC3\xA9\xC3\xA9", "___"},      // three of them, not "default"
        {"../../etc", ".._.._etc"},
        {std::string(40, 'x'), std::string(32, 'x')},
        {std::string(31, 'a') + "\xC3\xA9" + "zz", std::string(31, 'a') + "_"},
        {"Ok-1_2.log", "Ok-1_2.log"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.category);
        EXPECT_EQ(sanitize_category(c.category), c.want);
    }
    EXPECT_EQ(sanitize_line("one\ntwo\r\n"), "one two  ");
    EXPECT_EQ(sanitize_line("a\r\nb"), "a  b");
}

TEST(DiagnosticLog, AppendsOneStampedLinePerRecord) {
    TempDir dir;
    auto logs = dir / "logs" / "nested";
    SystemTime t = sys_days{year{2026} / 5 / 4} + hours(3) + minutes(2) + seconds(1);
    ASSERT_TRUE(append_diagnostic_log_in(logs, "wake", "rs:check-alive", t));
    ASSERT_TRUE(append_diagnostic_log_in(logs, "wake", "one\ntwo", t + milliseconds(120)));
    ASSERT_TRUE(append_diagnostic_log_in(logs, "a/b c", "x", t));
    EXPECT_EQ(read_text(logs / "wake.log"),
              "2026-05-04T03:02:01+00:00 rs:check-alive\n2026-05-04T03:02:01.120+00:00 one two\n");
    EXPECT_EQ(read_text(logs / "a_b_c.log"), "2026-05-04T03:02:01+00:00 x\n");
}

// Processes sharing the log folder (instances of other data folders) append
// while the user's hard-link copy of the folder is taken, again and again:
// every record an append answered for is in the log at its name, none left
// only in the file the copy's name keeps.
TEST(DiagnosticLog, EveryRecordStaysAtTheNameWhenAHardLinkCopyIsTakenWhileProcessesAppend) {
    TempDir dir;
    constexpr int kRounds = 8;
    constexpr int kWriters = 4;
    constexpr int kPer = 60;
    SystemTime const t = sys_days{year{2026} / 5 / 4};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto const logs = dir / fmt::format("logs-{}", round);
        auto const copy = dir / fmt::format("copy-{}", round);
        std::filesystem::create_directories(copy);
        ASSERT_TRUE(append_diagnostic_log_in(logs, "race", "first", t));
        std::vector<pid_t> children;
        for (int w = 0; w < kWriters; ++w) {
            pid_t const child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                for (int i = 0; i < kPer; ++i)
                    if (!append_diagnostic_log_in(logs, "race", fmt::format("w{}-{}", w, i), t)) ::_exit(1);
                ::_exit(0);
            }
            children.push_back(child);
        }
        // The copy is taken once the writers are under way.
        auto const count_lines = [&] {
            std::string const text = read_text(logs / "race.log");
            return std::count(text.begin(), text.end(), '\n');
        };
        auto const deadline = steady_clock::now() + seconds(20);
        while (count_lines() < 1 + kWriters && steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(::link((logs / "race.log").c_str(), (copy / "race.log").c_str()), 0);
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(count_lines(), 1 + kWriters * kPer);
    }
}

TEST(DiagnosticLog, RotatesOnlyAboveOneMebibyte) {
    TempDir dir;
    SystemTime t = sys_days{year{2026} / 1 / 1};
    std::string const exactly(kDiagnosticLogRotateBytes, 'x');
    write_text(dir / "cat.log", exactly);
    write_text(dir / "cat.log.1", "older generation");
    ASSERT_TRUE(append_diagnostic_log_in(dir.path(), "cat", "kept", t));
    EXPECT_EQ(std::filesystem::file_size(dir / "cat.log"), kDiagnosticLogRotateBytes + 31);
    EXPECT_EQ(read_text(dir / "cat.log.1"), "older generation");

    ASSERT_TRUE(append_diagnostic_log_in(dir.path(), "cat", "fresh", t));
    EXPECT_EQ(read_text(dir / "cat.log"), "2026-01-01T00:00:00+00:00 fresh\n");
    EXPECT_EQ(std::filesystem::file_size(dir / "cat.log.1"), kDiagnosticLogRotateBytes + 31);
}

// A rotation killed once the older generation was under its temporary name
// leaves the log and that temporary: the next rotation ends as an uncut one
// does, the temporary gone.
TEST(DiagnosticLog, WhatARotationCutShortLeftGoesAtTheNext) {
    TempDir dir;
    write_text(dir / "cat.log", std::string(kDiagnosticLogRotateBytes + 1, 'x'));
    std::string const stranded = stranded_temporary_name("cat.log.1");
    write_text(dir / stranded, "older generation");
    ASSERT_TRUE(append_diagnostic_log_in(dir.path(), "cat", "fresh", sys_days{year{2026} / 1 / 1}));
    EXPECT_EQ(read_text(dir / "cat.log"), "2026-01-01T00:00:00+00:00 fresh\n");
    EXPECT_EQ(std::filesystem::file_size(dir / "cat.log.1"), kDiagnosticLogRotateBytes + 1);
    EXPECT_FALSE(std::filesystem::exists(dir / stranded));
}

// The rotation replaces the older generation only where it is one of the
// application's own logs: a folder of the user's, another user's file or a
// link at its name is moved aside whole, said in the log, and the rotation
// goes on. A second name of a file outside (a hard-link copy of the folder)
// is its own older generation: it loses this name alone, the file outside
// keeping its text.
TEST(DiagnosticLog, TheRotationNeverReplacesAStrangerAtTheOlderGenerationsName) {
    for (auto const kind : kStrangerKinds) {
        SCOPED_TRACE(describe(kind));
        TempDir dir;
        write_text(dir / "cat.log", std::string(kDiagnosticLogRotateBytes + 1, 'x'));
        auto stranger = plant_stranger(kind, dir / "cat.log.1", dir / "outside");
        if (!stranger) continue;  // not here
        WarningCapture warnings;
        ASSERT_TRUE(append_diagnostic_log_in(dir.path(), "cat", "fresh", sys_days{year{2026} / 1 / 1}));
        EXPECT_EQ(read_text(dir / "cat.log"), "2026-01-01T00:00:00+00:00 fresh\n");
        EXPECT_EQ(std::filesystem::file_size(dir / "cat.log.1"), kDiagnosticLogRotateBytes + 1);
        std::optional<std::filesystem::path> aside;
        for (auto const& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("cat.log.1.moved-aside-")) aside = e.path();
        if (kind == StrangerKind::SecondName) {
            EXPECT_FALSE(aside);
            EXPECT_EQ(read_text(stranger->holds), stranger->text);
            continue;
        }
        ASSERT_TRUE(aside);
        EXPECT_TRUE(stands_as_planted(moved_to(*stranger, *aside)));
        EXPECT_NE(warnings.text().find((dir / "cat.log.1").string() + "\" "), std::string::npos) << warnings.text();
    }
}

// The older generation's name exchanged again and again with a second name
// of a file of the user's elsewhere while the log rotates (a file of its own
// each round): a rotation never writes what it replaces, so each file of the
// user's keeps its text (losing at most the name that was put at the older
// generation's), and none is moved aside.
TEST(DiagnosticLog, ARotationRacedAtTheOlderGenerationsNameNeverWritesTheUsersFiles) {
    constexpr int kRounds = 100, kRotations = 20;
    TempDir dir;
    auto const logs = dir / "logs", outside = dir / "outside";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(outside);
    write_text(logs / "cat.log", "");
    write_text(logs / "cat.log.1", "older generation\n");
    std::vector<std::filesystem::path> users, second_names;
    for (int round = 0; round < kRounds; ++round) {
        users.push_back(outside / ("users-" + std::to_string(round) + ".txt"));
        second_names.push_back(outside / ("second-name-" + std::to_string(round)));
    }

    WarningCapture warnings;
    std::atomic<int> round{-1};
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> swaps{0};
    std::thread racer([&] {
        auto const older = logs / "cat.log.1";
        while (!stop.load()) {
            int const r = round.load();
            if (r >= 0)
                (void)::renameat2(AT_FDCWD, older.c_str(), AT_FDCWD, second_names[r].c_str(), RENAME_EXCHANGE);
            ++swaps;
        }
    });
    auto const deadline = steady_clock::now() + seconds(30);
    while (swaps.load() == 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    SystemTime const t = sys_days{year{2026} / 1 / 1};
    std::vector<ino_t> inodes;
    for (int r = 0; r < kRounds; ++r) {
        write_text(users[r], kStrangersText);
        std::filesystem::create_hard_link(users[r], second_names[r]);
        struct stat st {};
        ASSERT_EQ(::stat(users[r].c_str(), &st), 0);
        inodes.push_back(st.st_ino);
        round.store(r);
        for (int i = 0; i < kRotations; ++i) {
            // Just above the size that rotates it; sparse, so nothing is written.
            ASSERT_EQ(::truncate((logs / "cat.log").c_str(), kDiagnosticLogRotateBytes + 1), 0);
            ASSERT_TRUE(append_diagnostic_log_in(logs, "cat", "x", t));
        }
    }
    stop.store(true);
    racer.join();

    for (int r = 0; r < kRounds; ++r) {
        SCOPED_TRACE(users[r]);
        struct stat now {};
        ASSERT_EQ(::stat(users[r].c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, inodes[r]);
        EXPECT_EQ(read_text(users[r]), kStrangersText);
    }
    EXPECT_TRUE(moved_aside_from(logs / "cat.log.1").empty()) << warnings.text();
}

TEST(DiagnosticLog, ReportsTheFailingStep) {
    TempDir dir;
    write_text(dir / "file", "");
    auto r = append_diagnostic_log_in(dir / "file" / "logs", "wake", "x", system_clock::now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "create_dir_all(" + (dir / "file" / "logs").string() + "): Not a directory (os error 20)");

    // A folder where the file goes that cannot be moved aside, its folder
    // being closed to writes.
    std::filesystem::create_directories(dir / "logs" / "wake.log");
    ::chmod((dir / "logs").c_str(), 0500);
    bool const closed = ::access((dir / "logs").c_str(), W_OK) != 0;
    r = append_diagnostic_log_in(dir / "logs", "wake", "x", system_clock::now());
    ::chmod((dir / "logs").c_str(), 0700);
    if (!closed) GTEST_SKIP() << "running with every access right";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "open(" + (dir / "logs" / "wake.log").string() +
                             "): is not a regular file; it could not be moved aside (Permission denied (os error 13))");
}

// The records tell what the user did: a new folder and a new file are the
// user's alone whatever the umask.
TEST(DiagnosticLog, NewFoldersAndFilesAreTheUsersAlone) {
    TempDir dir;
    mode_t old = ::umask(002);
    auto written = append_diagnostic_log_in(dir / "logs", "m", "x", system_clock::now());
    ::umask(old);
    ASSERT_TRUE(written) << written.error();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "logs" / "m.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

}

// What stands at a log's name and is not the application's own (a link to a
// file elsewhere, dangling or not, a folder) is never written through nor
// has its mode changed: it is moved aside whole, said in the log, and the
// record goes to a new log of the user's alone. A second name of a file
// outside (a hard-link copy of the folder) is never written through either:
// its bytes are taken into a log of the application's own first, said in
// the log, and the record appended there.
TEST(DiagnosticLog, AStrangerAtTheLogsNameIsMovedAsideAndNothingElsewhereChanges) {
    struct Case {
        char const* name;
        void (*plant)(std::filesystem::path const& at, std::filesystem::path const& outside);
        char const* why;
    } const cases[] = {
        {"a second name of a file outside",
         [](auto const& at, auto const& outside) { std::filesystem::create_hard_link(outside / "users.txt", at); },
         "has another name too"},
        {"a link to a file outside",
         [](auto const& at, auto const& outside) { std::filesystem::create_symlink(outside / "users.txt", at); },
         "is a symbolic link"},
        {"a dangling link",
         [](auto const& at, auto const& outside) { std::filesystem::create_symlink(outside / "made.log", at); },
         "is a symbolic link"},
        {"a folder", [](auto const& at, auto const&) { write_text(at / "kept.txt", "kept\n"); }, "is not a regular file"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto const logs = dir / "logs", outside = dir / "outside";
        write_text(outside / "users.txt", "the user's own text\n");
        ::chmod((outside / "users.txt").c_str(), 0644);
        std::filesystem::create_directories(logs);
        c.plant(logs / "wake.log", outside);
        WarningCapture warnings;
        SystemTime t = sys_days{year{2026} / 5 / 4};
        auto written = append_diagnostic_log_in(logs, "wake", "rs:check-alive", t);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(read_text(outside / "users.txt"), "the user's own text\n");
        struct stat st {};
        ASSERT_EQ(::stat((outside / "users.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_FALSE(std::filesystem::exists(outside / "made.log"));
        bool const copied = std::string_view(c.why) == "has another name too";
        EXPECT_EQ(read_text(logs / "wake.log"),
                  std::string(copied ? "the user's own text\n" : "") + "2026-05-04T00:00:00+00:00 rs:check-alive\n");
        ASSERT_EQ(::lstat((logs / "wake.log").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (copied) {
            EXPECT_TRUE(moved_aside_from(logs / "wake.log").empty());
            EXPECT_NE(warnings.text().find(std::string("[diagnostics] The log file \"") + (logs / "wake.log").string() +
                                           "\" " + std::string(kTakenIntoOwnCopy)),
                      std::string::npos)
                << warnings.text();
            continue;
        }
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::size_t aside = 0;
        for (auto const& e : std::filesystem::directory_iterator(logs))
            aside += e.path().filename().string().starts_with("wake.log.moved-aside-");
        EXPECT_EQ(aside, 1u);
        std::string const said = warnings.text();
        EXPECT_NE(said.find(std::string("[diagnostics] The log file \"") + (logs / "wake.log").string() + "\" " +
                            c.why + "; it was moved aside to"),
                  std::string::npos)
            << said;
        // The next record goes to the new log, and nothing more is said.
        ASSERT_TRUE(append_diagnostic_log_in(logs, "wake", "rs:again", t));
        EXPECT_EQ(warnings.text(), said);
    }
}

// Whether the entry at path is still the one planted, as lstat saw it then.
bool stands_as(struct stat const& planted, std::filesystem::path const& path) {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && now.st_ino == planted.st_ino && now.st_mode == planted.st_mode &&
           now.st_uid == planted.st_uid;
}

// A folder shaped as the system temporary folder is: anyone may write it,
// and its sticky bit keeps them from renaming what others put there.
std::filesystem::path shared_temp(TempDir const& dir) {
    auto const tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(tmp.c_str(), 01777);
    return tmp;
}

// With no home known the logs go to "Ravelthorn" in the user's private
// temporary folder: made exclusively and the user's alone.
TEST(DiagnosticLog, TheFallbackFolderIsMadeTheUsersAlone) {
    TempDir dir;
    auto const tmp = shared_temp(dir);
    SystemTime const t = sys_days{year{2026} / 5 / 4};
    mode_t const old = ::umask(0);
    auto written = append_fallback_diagnostic_log_in(tmp, "wake", "rs:check-alive", t);
    ::umask(old);
    ASSERT_TRUE(written) << written.error();
    auto const folder = private_temp_folder_path(tmp);
    EXPECT_EQ(folder, tmp / ("ravelthorn-" + std::to_string(::geteuid())));
    for (auto const& [path, mode] : {std::pair{folder, 0700u}, std::pair{folder / "Ravelthorn", 0700u},
                                     std::pair{folder / "Ravelthorn" / "wake.log", 0600u}}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
        EXPECT_EQ(st.st_uid, ::geteuid()) << path;
    }
    ASSERT_TRUE(append_fallback_diagnostic_log_in(tmp, "wake", "rs:again", t));
    EXPECT_EQ(read_text(folder / "Ravelthorn" / "wake.log"),
              "2026-05-04T00:00:00+00:00 rs:check-alive\n2026-05-04T00:00:00+00:00 rs:again\n");
}

// What a neighbour planted at the fallback folder's name is refused by its
// name and left as it was: nothing is made, written or waited on where it
// leads, and the neighbour receives no record.
TEST(DiagnosticLog, TheFallbackFolderTakesNothingANeighbourPlanted) {
    for (auto const& entry : kNeighboursEntries) {
        SCOPED_TRACE(entry.name);
        TempDir dir;
        auto const tmp = shared_temp(dir);
        UsersFolder const users(dir / "users");
        write_text(dir / "users.txt", kStrangersText);
        auto const at = private_temp_folder_path(tmp);
        if (!entry.plant(at, users.path(), dir / "users.txt", dir / "made-by-a-link")) GTEST_SKIP();
        struct stat planted {};
        ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
        auto written = append_fallback_diagnostic_log_in(tmp, "wake", "rs:check-alive", system_clock::now());
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "create_dir_all(" + (at / "Ravelthorn").string() + "): " + at.string() + " " + entry.why);
        EXPECT_TRUE(stands_as(planted, at));
        EXPECT_TRUE(users.untouched());
        EXPECT_EQ(read_text(dir / "users.txt"), kStrangersText);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "made-by-a-link")));
    }
}

// A user the system knows no home of, sharing the temporary folder with a
// neighbour who planted a link to a folder of the user's at the name the
// logs once took there: the records go to the user's private temporary
// folder, and the user's folder stays as it was. A link there as well
// leaves the record unwritten, with nothing made where it leads.
TEST(DiagnosticLog, WithNoHomeKnownNoRecordGoesWhereANeighboursLinkLeads) {
    auto const uid = homeless_uid();
    if (!uid) GTEST_SKIP() << "needs a process that may become another user";
    TempDir dir;
    auto const tmp = shared_temp(dir);
    UsersFolder const users(dir / "users");
    ASSERT_EQ(::lchown(users.path().c_str(), *uid, *uid), 0);
    ASSERT_EQ(::lchown((users.path() / "notes.txt").c_str(), *uid, *uid), 0);
    std::filesystem::create_directory_symlink(users.path(), tmp / "Ravelthorn");
    ASSERT_EQ(::lchown((tmp / "Ravelthorn").c_str(), kOtherOwner, kOtherOwner), 0);

    auto const append = [] { return append_diagnostic_log("wake", "rs:check-alive") ? 0 : 1; };
    EXPECT_EQ(run_homeless(*uid, tmp, append), 0);
    EXPECT_TRUE(users.untouched());
    auto const log = tmp / ("ravelthorn-" + std::to_string(*uid)) / "Ravelthorn" / "wake.log";
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, *uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    std::filesystem::remove_all(tmp / ("ravelthorn-" + std::to_string(*uid)));
    std::filesystem::create_directory_symlink(users.path(), tmp / ("ravelthorn-" + std::to_string(*uid)));
    ASSERT_EQ(::lchown((tmp / ("ravelthorn-" + std::to_string(*uid))).c_str(), kOtherOwner, kOtherOwner), 0);
    EXPECT_EQ(run_homeless(*uid, tmp, append), 1);
    EXPECT_TRUE(users.untouched());
}

}  // namespace
}  // namespace ravel::test
