#include <fcntl.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "app/startup_log.h"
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

}  // namespace
}  // namespace ravel
