#include "preview/console_log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "support/file_strangers.h"
#include "support/shared_folder_neighbour.h"
#include "support/strangers.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

ConsoleLogEntry entry(std::string level, std::string msg, std::optional<std::string> stack = std::nullopt) {
    return {std::move(level), "2026-12-18T07:00:00Z", std::move(msg), "http://localhost:5173/", std::move(stack)};
}

// The log's text; never waits at a pipe left at its name.
std::string log_text(fs::path const& home) {
    fs::path const path = home / ".ravelthorn/preview-console.log";
    if (!fs::is_regular_file(fs::symlink_status(path))) return "<not a file>";
    return read_file(path).value_or("<missing>");
}

TEST(ConsoleLogFile, KeepsTheLastTwoHundredWarningsAndErrorsPrivately) {
    test::TempDir home;
    write_console_log_file({entry("log", "a"), entry("info", "b"), entry("Warn", "c"), entry("ERROR", "d")}, home.path());
    EXPECT_EQ(log_text(home.path()), "");

    write_console_log_file({entry("warn", "w", std::string("at x")), entry("log", "skip"), entry("error", "e")},
                           home.path());
    EXPECT_EQ(log_text(home.path()),
              R"({"level":"warn","ts":"2026-12-18T07:00:00Z","msg":"w","url":"http://localhost:5173/","stack":"at x"})"
              "\n"
              R"({"level":"error","ts":"2026-12-18T07:00:00Z","msg":"e","url":"http://localhost:5173/","stack":null})"
              "\n");

    std::vector<ConsoleLogEntry> many;
    for (int i = 0; i < 250; ++i) many.push_back(entry("warn", std::to_string(i)));
    write_console_log_file(many, home.path());
    std::string const text = log_text(home.path());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
    EXPECT_NE(text.find(R"("msg":"50")"), std::string::npos);
    EXPECT_EQ(text.find(R"("msg":"49")"), std::string::npos);

    struct stat dir_st {}, file_st {};
    ASSERT_EQ(::stat((home / ".ravelthorn").c_str(), &dir_st), 0);
    ASSERT_EQ(::stat((home / ".ravelthorn/preview-console.log").c_str(), &file_st), 0);
    EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
    EXPECT_EQ(file_st.st_mode & 0777, 0600u);
}

std::string const kTwoLines =
    R"({"level":"warn","ts":"2026-12-18T07:00:00Z","msg":"w","url":"http://localhost:5173/","stack":null})"
    "\n"
    R"({"level":"error","ts":"2026-12-18T07:00:00Z","msg":"e","url":"http://localhost:5173/","stack":null})"
    "\n";

std::vector<ConsoleLogEntry> two_entries() { return {entry("warn", "w"), entry("error", "e")}; }

// What stands at the log's name is never opened, truncated or waited on: it
// is moved aside whole and named, and the log written anew beside it. A
// second name of a file elsewhere is replaced whole, losing this name alone.
TEST(ConsoleLogFile, MovesAStrangerAtItsNameAsideWhole) {
    std::vector<test::FileStranger> strangers(std::begin(test::kFileStrangers), std::end(test::kFileStrangers));
    strangers.push_back({"a dangling link",
                         [](fs::path const& at, fs::path const& outside) {
                             fs::create_symlink(outside.parent_path() / "never-made.log", at);
                             return true;
                         },
                         "is a symbolic link"});
    for (auto const& stranger : strangers) {
        SCOPED_TRACE(stranger.name);
        test::TempDir home, outside;
        fs::path const users_file = outside / "users.log";
        test::write_text(users_file, "the user's own text\n");
        ::chmod(users_file.c_str(), 0644);
        fs::path const at = home / ".ravelthorn/preview-console.log";
        fs::create_directories(at.parent_path());
        if (!stranger.plant(at, users_file)) {
            std::error_code ec;
            fs::remove_all(at, ec);
            continue;  // another user's file needs a process that may give files away
        }
        struct ::stat planted {};
        ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
        test::WarningCapture warnings;
        test::within_pipe_writer_deadline([&] { test::release_pipe_writer(at); },
                                          [&] { write_console_log_file(two_entries(), home.path()); });

        EXPECT_EQ(log_text(home.path()), kTwoLines);
        struct ::stat st {};
        EXPECT_TRUE(::lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                    (st.st_mode & 07777) == 0600);
        auto const aside = test::moved_aside_from(at);
        EXPECT_EQ(test::read_text(users_file), "the user's own text\n");
        if (test::is_second_name(stranger)) {
            EXPECT_TRUE(aside.empty());
            continue;
        }
        EXPECT_EQ(aside.size(), 1u);
        EXPECT_TRUE(aside.size() == 1 && test::is_planted_entry(planted, aside[0]));
        struct ::stat users {};
        EXPECT_TRUE(::stat(users_file.c_str(), &users) == 0 && (users.st_mode & 07777) == 0644);
        EXPECT_FALSE(fs::exists(outside / "never-made.log"));
        EXPECT_NE(warnings.text().find(std::string(stranger.why) + "; it was moved aside to"), std::string::npos)
            << warnings.text();
    }
}

// A folder at "~/.ravelthorn" that is not the application's own is left as
// it stands and named: nothing is written where a link there leads, nor is
// the mode of that folder changed.
TEST(ConsoleLogFile, LeavesAStrangerAtItsFolder) {
    struct Case {
        char const* name;
        bool (*plant)(fs::path const& at, test::UsersFolder const& users);
        char const* why;
    };
    Case const cases[] = {
        {"a link to a folder of the user's",
         [](fs::path const& at, test::UsersFolder const& users) {
             users.link_at(at);
             return true;
         },
         "is a symbolic link"},
        {"another user's folder",
         [](fs::path const& at, test::UsersFolder const&) {
             fs::create_directories(at);
             ::chmod(at.c_str(), 0777);
             return ::geteuid() != test::kOtherOwner && ::lchown(at.c_str(), test::kOtherOwner, test::kOtherOwner) == 0;
         },
         "is not the user's own"},
        {"a file",
         [](fs::path const& at, test::UsersFolder const&) {
             test::write_text(at, "kept\n");
             return true;
         },
         "is not a folder"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir home, outside;
        test::UsersFolder users(outside / "users");
        fs::path const at = home / ".ravelthorn";
        if (!c.plant(at, users)) continue;
        struct ::stat planted {};
        ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
        test::WarningCapture warnings;
        write_console_log_file(two_entries(), home.path());
        EXPECT_TRUE(users.untouched());
        EXPECT_TRUE(test::is_planted_entry(planted, at));
        EXPECT_NE(warnings.text().find(std::string("Failed to create log dir: ") + path_text(at) + " " + c.why),
                  std::string::npos)
            << warnings.text();
        if (c.plant != cases[0].plant && fs::is_directory(at)) EXPECT_TRUE(test::names_in(at).empty());
    }
}

// With "~/.ravelthorn" exchanged with a link to a folder of the user's again
// and again while the log is rewritten, nothing lands in the user's folder.
TEST(ConsoleLogFile, NeverWritesThroughItsFolderSwappedForALink) {
    test::TempDir home, outside;
    test::UsersFolder users(outside / "users");
    fs::create_directories(home / ".ravelthorn");
    {
        test::FolderSwapper swapper(home / ".ravelthorn", users.path());
        for (int i = 0; i < 300; ++i) write_console_log_file(two_entries(), home.path());
    }
    EXPECT_TRUE(users.untouched());
}

}  // namespace
}  // namespace ravel
