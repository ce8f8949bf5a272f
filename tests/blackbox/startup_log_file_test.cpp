// The log file as the start finds it: whatever stands in its place that is
// not a regular file of the user's (a link, dangling or to a file outside
// the logs folder, a folder, a named pipe) is moved aside and a new log
// begun, with a word on standard error, and nothing outside the folder is
// made, written, cut or has its mode changed; a second name of a file
// outside is taken into a log of the application's own first, with a word
// on standard error, the file outside as it was; so with a diagnostic log,
// and with a logs folder that is a link to a folder outside; a log on a full
// disk says once on standard error what it lost, and says so in the log once
// it can write again.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/app_info.h"
#include "core/text.h"
#include "support/file_modes.h"
#include "support/harness.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

std::size_t times_in(std::string const& text, std::string const& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A file of the user's outside the logs folder, readable by all as files
// are: "users.txt" of folder, holding text.
fs::path users_file(fs::path const& folder, std::string const& text) {
    write_text(folder / "users.txt", text);
    ::chmod((folder / "users.txt").c_str(), 0644);
    return folder / "users.txt";
}

struct StartupLogFile : ::testing::Test {
    TempDir dir;
    fs::path const logs = dir / "home/.local/state" / std::string(kAppIdentifier) / "logs";
    fs::path const log_file = logs / "ravelthorn.log";
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
};

TEST_F(StartupLogFile, WhatIsNotARegularFileOfTheUsersIsMovedAsideAndTheStartGoesOn) {
    fs::path const outside = dir / "outside";
    fs::create_directories(outside);
    // Larger than the log may grow: a log opened on it would cut it.
    std::string const big(6'300'000, 'u');
    struct Case {
        char const* name;
        void (*plant)(fs::path const& at, fs::path const& outside, std::string const& big);
        char const* said;     // what stderr says of it
        bool copied = false;  // taken into a log of its own rather than moved aside
    } const cases[] = {
        {"a dangling link",
         [](fs::path const& at, fs::path const& out, std::string const&) {
             fs::create_symlink(out / "made-through-the-link.log", at);
         },
         "is a symbolic link"},
        {"a link to a file outside",
         [](fs::path const& at, fs::path const& out, std::string const& text) {
             fs::create_symlink(users_file(out, text), at);
         },
         "is a symbolic link"},
        {"a second name of a file outside",
         [](fs::path const& at, fs::path const& out, std::string const& text) {
             fs::create_hard_link(users_file(out, text), at);
         },
         "has another name too; its bytes were copied", true},
        {"a folder",
         [](fs::path const& at, fs::path const&, std::string const&) {
             fs::create_directories(at);
             write_text(at / "kept.txt", "kept\n");
         },
         "is not a regular file"},
        {"a named pipe", [](fs::path const& at, fs::path const&, std::string const&) { ::mkfifo(at.c_str(), 0600); },
         "is not a regular file"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(logs);
        fs::create_directories(logs);
        c.plant(log_file, outside, big);
        {
            Harness h(options());
            EXPECT_EQ(h.close_and_wait(), 0);
            std::string const err = h.stderr_text();
            EXPECT_EQ(times_in(err, c.said), 1u) << err;
            EXPECT_EQ(err.find("moved aside") != std::string::npos, !c.copied) << err;
        }
        EXPECT_FALSE(fs::exists(outside / "made-through-the-link.log"));
        if (fs::exists(outside / "users.txt")) {
            EXPECT_EQ(read_text(outside / "users.txt"), big);
            EXPECT_EQ(mode_of(outside / "users.txt"), 0644u);
            fs::remove(outside / "users.txt");
        }
        // A new log of the user's took its place; what stood there is kept
        // beside it, or, for a second name, by its other name.
        struct stat st {};
        ASSERT_EQ(::lstat(log_file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_NE(read_text(log_file).find(std::string(kAppName) + " " + std::string(kAppVersion) + " starting"),
                  std::string::npos);
        std::size_t aside = 0;
        for (auto const& e : fs::directory_iterator(logs))
            aside += e.path().filename().string().starts_with("ravelthorn.log.moved-aside-");
        EXPECT_EQ(aside, c.copied ? 0u : 1u);
    }
    EXPECT_TRUE(fs::is_empty(outside));
}

// A diagnostic log (the wake check's) that is a second name of a file
// outside, or a link to one, dangling or not: neither the start's tightening
// of the logs folder nor a record written to the log changes the file
// outside; the start names what it leaves, and the record's log moves a
// link aside and begins a new log of the user's alone, or takes a second
// name into a log of its own, the user's alone.
TEST_F(StartupLogFile, ADiagnosticLogThatIsALinkOrASecondNameLeavesTheFileOutsideAsItWas) {
    fs::path const outside = dir / "outside";
    struct Case {
        char const* name;
        void (*plant)(fs::path const& at, fs::path const& outside);
        char const* why;
    } const cases[] = {
        {"a second name of a file outside",
         [](fs::path const& at, fs::path const& out) { fs::create_hard_link(out / "users.txt", at); },
         "has another name too"},
        {"a link to a file outside",
         [](fs::path const& at, fs::path const& out) { fs::create_symlink(out / "users.txt", at); },
         "is a symbolic link"},
        {"a dangling link",
         [](fs::path const& at, fs::path const& out) { fs::create_symlink(out / "made.log", at); },
         "is a symbolic link"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(logs);
        fs::remove_all(outside);
        fs::create_directories(logs);
        users_file(outside, "the user's own text\n");
        c.plant(logs / "wake.log", outside);
        {
            Harness h(options());
            EXPECT_TRUE(h.call("append_diagnostic_log", Json{{"category", "wake"}, {"line", "rs:check-alive"}})
                            .contains("ok"))
                << h.stderr_text();
            EXPECT_EQ(h.close_and_wait(), 0);
        }
        EXPECT_EQ(read_text(outside / "users.txt"), "the user's own text\n");
        EXPECT_EQ(mode_of(outside / "users.txt"), 0644u);
        EXPECT_FALSE(fs::exists(outside / "made.log"));
        std::string const logged = read_text(log_file);
        std::string const wake = debug_quote((logs / "wake.log").native());
        EXPECT_NE(logged.find("[startup] Left as it is in making the log folder private: " + wake + " " + c.why),
                  std::string::npos)
            << logged;
        bool const copied = std::string_view(c.why) == "has another name too";
        EXPECT_NE(logged.find("[diagnostics] The log file " + wake + " " + c.why +
                              (copied ? "; its bytes were copied into a file of the application's own"
                                      : "; it was moved aside to")),
                  std::string::npos)
            << logged;
        EXPECT_TRUE(read_text(logs / "wake.log").ends_with(" rs:check-alive\n"));
        EXPECT_EQ(mode_of(logs / "wake.log"), 0600u);
        EXPECT_FALSE(fs::is_symlink(logs / "wake.log"));
    }
}

// A logs folder that is the user's link to a folder outside (other programs'
// logs, say) is written through as the user set it, but neither it nor
// anything in it is made private: the start says so in the log, and what
// was there keeps its content and mode.
TEST_F(StartupLogFile, ALogsFolderThatIsALinkIsNeitherTightenedNorWalked) {
    fs::path const outside = dir / "other-logs";
    write_text(outside / "other.log", "another program's log\n");
    write_text(outside / "nested" / "deeper.log", "deeper\n");
    ::chmod((outside / "other.log").c_str(), 0644);
    ::chmod((outside / "nested" / "deeper.log").c_str(), 0664);
    ::chmod((outside / "nested").c_str(), 0775);
    ::chmod(outside.c_str(), 0755);
    fs::create_directories(logs.parent_path());
    fs::create_directory_symlink(outside, logs);
    {
        Harness h(options());
        EXPECT_TRUE(h.call("append_diagnostic_log", Json{{"category", "wake"}, {"line", "rs:check-alive"}})
                        .contains("ok"));
        EXPECT_EQ(h.close_and_wait(), 0);
    }
    EXPECT_TRUE(fs::is_symlink(logs));
    EXPECT_EQ(mode_of(outside), 0755u);
    EXPECT_EQ(mode_of(outside / "other.log"), 0644u);
    EXPECT_EQ(mode_of(outside / "nested"), 0775u);
    EXPECT_EQ(mode_of(outside / "nested" / "deeper.log"), 0664u);
    EXPECT_EQ(read_text(outside / "other.log"), "another program's log\n");
    EXPECT_EQ(read_text(outside / "nested" / "deeper.log"), "deeper\n");
    std::string const logged = read_text(outside / "ravelthorn.log");
    EXPECT_NE(logged.find("[startup] Left as it is in making the log folder private: " +
                          debug_quote(logs.native()) + " is a symbolic link"),
              std::string::npos)
        << logged;
    EXPECT_EQ(mode_of(outside / "ravelthorn.log"), 0600u);
    EXPECT_EQ(mode_of(outside / "wake.log"), 0600u);
}

// The logs folder on a volume with no room left: the records the log loses
// are said once on standard error (the first of them with it), and once
// there is room again the log says how many it lost before the next one.
TEST_F(StartupLogFile, ALogOnAFullDiskSaysOnceWhatItLostAndSaysSoOnceItCanWriteAgain) {
    SmallVolume volume(logs, 64 * 1024);
    if (!volume.mounted()) GTEST_SKIP() << volume.why_unmounted();
    ASSERT_TRUE(volume.fill_leaving(0));
    Harness h(options());
    for (int i = 0; i < 3; ++i) h.call("frontend_ready", Json::object());
    fs::remove(logs / "filler");
    h.call("frontend_ready", Json::object());
    EXPECT_EQ(h.close_and_wait(), 0);

    std::string const err = h.stderr_text();
    EXPECT_EQ(times_in(err, "could not be written"), 1u) << err;
    std::string const logged = read_text(log_file);
    std::size_t const note = logged.find("record(s) could not be written");
    ASSERT_NE(note, std::string::npos) << logged;
    EXPECT_LT(note, logged.find("[splash] frontend_ready: revealed main window")) << logged;
    EXPECT_EQ(times_in(logged, "[splash] frontend_ready: revealed main window"), 1u) << logged;
}

}  // namespace
}  // namespace ravel::test
