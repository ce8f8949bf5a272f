#include "core/regular_file_read.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/endless_files.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

// Ordinary files read as they are, up to the bound and not one byte past it.
TEST(RegularFileRead, ReadsUpToTheBound) {
    struct Case {
        std::string text;
        std::size_t bound;
        bool within;       // read_regular_file_within succeeds
        std::string head;  // what read_regular_file_head gives
    };
    Case const cases[] = {
        {"", 4, true, ""},
        {"abc", 4, true, "abc"},
        {"abcd", 4, true, "abcd"},
        {"abcde", 4, false, "abcd"},
        {std::string(200000, 'x'), 200000, true, std::string(200000, 'x')},
        {std::string(200001, 'x'), 200000, false, std::string(200000, 'x')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text.size() << " bytes, bound " << c.bound);
        test::TempDir dir;
        test::write_text(dir / "f", c.text);
        auto whole = read_regular_file_within(dir / "f", c.bound);
        EXPECT_EQ(whole.has_value(), c.within);
        if (whole) EXPECT_EQ(*whole, c.text);
        auto head = read_regular_file_head(dir / "f", c.bound);
        ASSERT_TRUE(head);
        EXPECT_EQ(*head, c.head);
    }
}

// What is not a regular file fails as a missing one does, at once: a folder,
// a link to a device, a named pipe (never waited on); a sparse 2 GiB file is
// read only up to the bound, in a process that could not hold it.
TEST(RegularFileRead, CostlyFilesAreNeverReadWhole) {
    test::TempDir dir;
    fs::create_directories(dir / "folder");
    for (auto kind : {test::EndlessFile::Sparse, test::EndlessFile::DevZero, test::EndlessFile::Fifo})
        test::place_endless_file(dir / test::endless_file_name(kind), kind, "# Huge\n");
    auto const end = test::run_bounded([&] {
        auto const fails = [](auto const& result) { return !result.has_value(); };
        for (char const* name : {"folder", "missing", "a link to /dev/zero", "a named pipe"}) {
            if (!fails(read_regular_file_head(dir / name, 16)) || !fails(read_regular_file_within(dir / name, 16)))
                throw std::runtime_error(name);
        }
        auto head = read_regular_file_head(dir / "a sparse 2 GiB file", 7);
        if (!head || *head != "# Huge\n") throw std::runtime_error("sparse head");
        if (read_regular_file_within(dir / "a sparse 2 GiB file", std::size_t{1} << 20))
            throw std::runtime_error("sparse within");
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->signal, 0);
    EXPECT_EQ(end->exit_code, 0);
}

}  // namespace
}  // namespace ravel
