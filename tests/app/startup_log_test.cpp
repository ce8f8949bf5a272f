#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "app/startup_log.h"
#include "core/own_files.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

std::shared_ptr<spdlog::logger> plain_logger(std::shared_ptr<CappedFileSink> sink) {
    auto logger = std::make_shared<spdlog::logger>("capped", std::move(sink));
    logger->set_pattern("%v");
    return logger;
}

TEST(CappedLogFile, AppendsUntilTheCapThenStartsAnewWithoutKeepingTheOldFile) {
    TempDir dir;
    fs::path file = dir / "ravelthorn.log";
    write_text(file, "earlier run\n");
    auto logger = plain_logger(std::make_shared<CappedFileSink>(file, 40));
    logger->info("0123456789");  // 11 bytes: 23 in all
    EXPECT_EQ(read_text(file), "earlier run\n0123456789\n");
    logger->info("abcdefghijklmnop");  // 17 more would make 40: still fits
    EXPECT_EQ(fs::file_size(file), 40u);
    logger->info("x");  // outgrows the cap: the file starts anew
    EXPECT_EQ(read_text(file), "x\n");
    std::vector<fs::path> entries(fs::directory_iterator(dir.path()), fs::directory_iterator());
    EXPECT_EQ(entries.size(), 1u);
}

// Two writers of one log (instances of two data folders) share its cap: each
// counts what the other wrote, so the file never outgrows it.
TEST(CappedLogFile, TwoWritersShareTheCap) {
    TempDir dir;
    fs::path file = dir / "ravelthorn.log";
    auto first = plain_logger(std::make_shared<CappedFileSink>(file, 40));
    auto second = plain_logger(std::make_shared<CappedFileSink>(file, 40));
    first->info("0123456789abcdef");   // 17 bytes
    second->info("0123456789abcdef");  // 34
    first->info("0123456789");         // 45 would outgrow it: anew
    EXPECT_EQ(read_text(file), "0123456789\n");
    second->info("abc");
    EXPECT_EQ(read_text(file), "0123456789\nabc\n");
}

TEST(CappedLogFile, ARecordLargerThanTheCapIsCutToFit) {
    TempDir dir;
    fs::path file = dir / "ravelthorn.log";
    auto logger = plain_logger(std::make_shared<CappedFileSink>(file, 40));
    logger->info("before");
    // 106 bytes with the line feed; the cut falls inside the "é".
    logger->info(std::string(23, 'z') + "\u00e9" + std::string(80, 'y'));
    std::string const kept = read_text(file);
    EXPECT_EQ(kept, std::string(23, 'z') + "\u2026 (106 bytes)\n");
    EXPECT_LE(kept.size(), 40u);
    logger->info("next");
    EXPECT_EQ(read_text(file), "next\n");
}

TEST(CappedLogFile, AnOversizedFileFromAnEarlierRunIsDiscardedAtOpen) {
    TempDir dir;
    fs::path file = dir / "ravelthorn.log";
    write_text(file, std::string(50, 'a'));
    auto logger = plain_logger(std::make_shared<CappedFileSink>(file, 40));
    logger->info("fresh");
    EXPECT_EQ(read_text(file), "fresh\n");
}

TEST(CappedLogFile, TheFileIsNotInheritedByChildren) {
    TempDir dir;
    CappedFileSink sink(dir / "ravelthorn.log");
    bool found_cloexec = false;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        std::error_code ec;
        if (fs::read_symlink(link, ec) == dir / "ravelthorn.log")
            found_cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    EXPECT_TRUE(found_cloexec);
}

// An earlier build left its logs readable by every local account: the log
// folder and every log in it become the user's alone, and a fresh log file
// is so from the start.
TEST(CappedLogFile, TheLogFolderAndItsLogsAreTheUsersAlone) {
    TempDir dir;
    mode_t const saved = ::umask(002);
    fs::path const logs = dir / "logs";
    write_text(logs / "ravelthorn.log", "earlier run\n");
    write_text(logs / "wake.log", "rs:check-alive\n");
    write_text(dir / "outside.log", "not the application's\n");
    fs::create_symlink(dir / "outside.log", logs / "linked.log");
    for (auto const& p : {logs / "ravelthorn.log", logs / "wake.log", dir / "outside.log"}) ::chmod(p.c_str(), 0644);
    ::chmod(logs.c_str(), 0755);
    fs::path const fresh = dir / "fresh";

    auto const previous = spdlog::default_logger();
    install_log_file(logs);
    spdlog::info("a record");
    install_log_file(fresh);
    spdlog::info("another record");
    spdlog::set_default_logger(previous);
    ::umask(saved);

    auto mode = [](fs::path const& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    };
    EXPECT_EQ(mode(logs), 0700u);
    EXPECT_EQ(mode(logs / "ravelthorn.log"), 0600u);
    EXPECT_EQ(mode(logs / "wake.log"), 0600u);
    EXPECT_EQ(mode(dir / "outside.log"), 0644u);  // reached only through a link
    EXPECT_EQ(mode(fresh), 0700u);
    EXPECT_EQ(mode(fresh / "ravelthorn.log"), 0600u);
    EXPECT_NE(read_text(logs / "ravelthorn.log").find("a record"), std::string::npos);
}

// A log file that is another user's is no log of this user's to write: it is
// moved aside whole and a new one begun. One also named elsewhere (a
// hard-link copy of the folder) is never written through: it is taken into a
// file of its own first, the file outside keeping its text.
TEST(CappedLogFile, AFileNamedElsewhereTooIsCopiedAndAnotherUsersMovedAside) {
    struct Case {
        char const* name;
        bool (*plant)(fs::path const& log, fs::path const& outside);
        std::string said;
        int entries;  // in the folder after
    } const cases[] = {
        {"a second name of a file outside",
         [](fs::path const& log, fs::path const& outside) {
             fs::create_hard_link(outside, log);
             return true;
         },
         std::string(kTakenIntoOwnCopy), 1},
        {"another user's file",
         [](fs::path const& log, fs::path const&) {
             write_text(log, "another user's\n");
             return ::chown(log.c_str(), 65534, 65534) == 0 && ::geteuid() != 65534;
         },
         "is not the user's own; it was moved aside to", 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "logs");
        write_text(dir / "outside.txt", "the user's own text\n");
        if (!c.plant(dir / "logs" / "ravelthorn.log", dir / "outside.txt")) continue;  // not here
        std::vector<std::string> said;
        auto logger = plain_logger(std::make_shared<CappedFileSink>(
            dir / "logs" / "ravelthorn.log", 10, [&](std::string const& line) { said.push_back(line); }));
        logger->info("a record longer than the cap");
        EXPECT_EQ(read_text(dir / "outside.txt"), "the user's own text\n");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
        struct stat st {};
        ASSERT_EQ(::lstat((dir / "logs" / "ravelthorn.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "logs"), fs::directory_iterator()), c.entries);
    }
}

// Two instances share the log; the user links it into another folder
// (`cp -al`) while both run. Whichever writes first takes the log into a
// file of its own, and the other follows it to the name: no record of
// either goes only into the file the other folder keeps.
TEST(CappedLogFile, TwoWritersOfTheLogKeepWritingItsNameWhenItGainsAnotherName) {
    TempDir dir;
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "copy");
    fs::path const log = dir / "logs" / "ravelthorn.log";
    auto first = plain_logger(std::make_shared<CappedFileSink>(log, 1000));
    first->info("first, before the copy");
    ASSERT_EQ(::link(log.c_str(), (dir / "copy" / "ravelthorn.log").c_str()), 0);
    std::vector<std::string> said;
    auto second = plain_logger(
        std::make_shared<CappedFileSink>(log, 1000, [&](std::string const& line) { said.push_back(line); }));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(kTakenIntoOwnCopy), std::string::npos) << said[0];
    first->info("first, after the copy");
    second->info("second");
    EXPECT_EQ(read_text(log), "first, before the copy\nfirst, after the copy\nsecond\n");
    EXPECT_EQ(read_text(dir / "copy" / "ravelthorn.log"), "first, before the copy\n");
}

}  // namespace
}  // namespace ravel
