/*
 * Checks the file side of panic logging by appending a fixed record and reading back text and
 * permission modes. The first test covers a fresh directory and repeated appends. The second
 * plants another file behind the log's name and checks that this file is left as it was while the
 * record still lands in the log.
 */
#include "runtime/panic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/file_modes.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_text;
using test::write_text;

PanicInfo const kPanic{"worker", "a.cpp:1:2", "boom"};

bool holds_record(std::string const& text) {
    return text.find("[panic] thread 'worker' panicked at a.cpp:1:2: boom\n") != std::string::npos;
}

TEST(PanicRecord, AppendsToTheOwnLogAndMakesItPrivate) {
    test::TempDir dir;
    fs::path const log = dir / "data" / "panic.log";
    append_panic_record(log, kPanic);
    append_panic_record(log, kPanic);
    std::string const text = read_text(log);
    EXPECT_TRUE(holds_record(text)) << text;
    // The second search starts one past the first hit, so it finds something only if the word
    // occurs again.
    EXPECT_NE(text.find("boom", text.find("boom") + 1), std::string::npos) << "the second record was appended";
    EXPECT_EQ(mode_of(log), 0600);
    EXPECT_EQ(mode_of(dir / "data"), 0700);
}

// A link or a second name at the log's name is never written through: the
// file it names keeps its text and mode, and the record goes to a log of the
// application's own (for a second name, a copy of the log it shared).
TEST(PanicRecord, NeverWritesThroughALinkOrASecondName) {
    struct Case {
        char const* name;
        void (*plant)(fs::path const& outside, fs::path const& log);
    } const cases[] = {
        {"a symbolic link", [](fs::path const& outside, fs::path const& log) { fs::create_symlink(outside, log); }},
        {"a dangling symbolic link",
         [](fs::path const& outside, fs::path const& log) {
             // With the target gone, opening the log through the link for writing could create it,
             // so the check below expects it to be absent still.
             fs::remove(outside);
             fs::create_symlink(outside, log);
         }},
        {"a second name", [](fs::path const& outside, fs::path const& log) { fs::create_hard_link(outside, log); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fs::path const outside = dir / "elsewhere" / "user.txt";
        write_text(outside, "the user's own text\n");
        ::chmod(outside.c_str(), 0644);
        fs::path const log = dir / "data" / "panic.log";
        fs::create_directories(log.parent_path());
        c.plant(outside, log);
        // Taken after planting, because the dangling case removes the file.
        bool const outside_was_there = fs::exists(outside);

        append_panic_record(log, kPanic);

        EXPECT_EQ(fs::exists(outside), outside_was_there);
        if (outside_was_there) {
            EXPECT_EQ(read_text(outside), "the user's own text\n");
            // 0644 differs from the log's 0600, so tightening the mode through the link or shared
            // name would show here.
            EXPECT_EQ(mode_of(outside), 0644);
        }
        EXPECT_FALSE(fs::is_symlink(log));
        EXPECT_TRUE(holds_record(read_text(log)));
        EXPECT_EQ(mode_of(log), 0600);
    }
}

}  // namespace
}  // namespace ravel
