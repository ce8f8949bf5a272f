#include "lifecycle/diagnostic_log.h"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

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

TEST(DiagnosticLog, ReportsTheFailingStep) {
    TempDir dir;
    write_text(dir / "file", "");
    auto r = append_diagnostic_log_in(dir / "file" / "logs", "wake", "x", system_clock::now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "create_dir_all(" + (dir / "file" / "logs").string() + "): Not a directory (os error 20)");

    std::filesystem::create_directories(dir / "logs" / "wake.log");  // a directory where the file goes
    r = append_diagnostic_log_in(dir / "logs", "wake", "x", system_clock::now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "open(" + (dir / "logs" / "wake.log").string() + "): Is a directory (os error 21)");
}

// The records tell what the user did: a new folder and a new file are the
// user's alone whatever the umask, and a link in the file's place is not
// written through.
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

    write_text(dir / "elsewhere", "");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "logs" / "linked.log");
    auto linked = append_diagnostic_log_in(dir / "logs", "linked", "x", system_clock::now());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "open(" + (dir / "logs" / "linked.log").string() + "): Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read_text(dir / "elsewhere"), "");
}

}  // namespace
}  // namespace ravel::test
