#include "preview/console_log_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

ConsoleLogEntry entry(std::string level, std::string msg, std::optional<std::string> stack = std::nullopt) {
    return {std::move(level), "2026-12-18T07:00:00Z", std::move(msg), "http://localhost:5173/", std::move(stack)};
}

std::string log_text(fs::path const& home) {
    return read_file(home / ".ravelthorn/preview-console.log").value_or("<missing>");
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

}  // namespace
}  // namespace ravel
