/*
 * Pins down how file contents and sets of changed paths become comparable fingerprints. Small
 * files are hashed by content, larger ones described by size and modification time, and anything
 * that is not a regular file gives no fingerprint. The tests build real files in a temporary
 * directory, because links, pipes and timestamps can only be checked against the file system. The
 * binary sniffing and generation tests work purely in memory.
 */
#include "project_context/evidence/fingerprint.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/temp_directory.h"

namespace ravel::project_context::fingerprint {
namespace {

namespace fs = std::filesystem;

void write_file(fs::path const& path, std::string const& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Both functions give the lowercase hex SHA-256 of the bytes, here for empty input and for abc.
TEST(FingerprintTest, ContentAndTextHashAgreeOnKnownDigest) {
    EXPECT_EQ(content_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(content_hash("abc"), text_hash("abc"));
    EXPECT_EQ(text_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FingerprintTest, LooksBinaryFollowsTheSampleRules) {
    // With 70 plus 30 bytes, control characters make up exactly 30 percent, which still counts as
    // text; 69 plus 31 crosses the limit.
    std::string thirty(70, 'a');
    thirty += std::string(30, '\x01');
    std::string thirty_one(69, 'a');
    thirty_one += std::string(31, '\x01');
    // The zero byte lands at offset 8192, just past the 8192-byte sample, so it goes unseen.
    std::string late_zero(8192, 'a');
    late_zero += '\0';
    // A valid text whose sample cut falls inside a three-byte character.
    std::string cut(8191, 'a');
    cut += "\xE2\x82\xAC";
    // One invalid UTF-8 byte in 100 is enough when it is not a character cut off at the sample's
    // end.
    std::string latin1 = "caf\xE9" + std::string(96, 'a');
    struct Case {
        std::string name;
        std::string bytes;
        bool binary;
    } const cases[] = {
        {"empty", "", false},
        {"zero byte", std::string("ab\0cd", 5), true},
        {"zero byte past the sample", late_zero, false},
        {"exactly 30 percent", thirty, false},
        {"31 percent", thirty_one, true},
        {"whitespace controls", "\t\n\r\f\v text\r\n", false},
        {"utf-8 cut by the sample", cut, false},
        {"latin-1 early", latin1, true},
        {"0xFF bytes", std::string(10, '\xFF'), true},
    };
    for (auto const& c : cases) EXPECT_EQ(looks_binary(c.bytes), c.binary) << c.name;
}

TEST(FingerprintTest, FileFingerprintHashesUpToOneMebibyteAndFallsBackToMetadata) {
    auto dir = TempDirectory::create("fingerprint").value();
    auto const exact = dir.path() / "exact";
    auto const over = dir.path() / "over";
    write_file(exact, std::string(kContentHashLimit, 'x'));
    write_file(over, std::string(kContentHashLimit + 1, 'x'));
    EXPECT_EQ(file_fingerprint(exact.string()), content_hash(std::string(kContentHashLimit, 'x')));
    auto const stat_over = cheap_stat(over.string());
    ASSERT_TRUE(stat_over);
    // One byte above the limit of 1048576 switches from hashing to size and the time reported by
    // cheap_stat.
    EXPECT_EQ(file_fingerprint(over.string()), "meta:1048577:" + std::to_string(stat_over->second));

    fs::create_symlink(exact, dir.path() / "link");
    ::mkfifo((dir.path() / "fifo").c_str(), 0600);
    // The link is refused although its target hashes fine. The FIFO must be turned down without a
    // blocking open, which would wait for a writer and hang the test.
    EXPECT_FALSE(file_fingerprint((dir.path() / "link").string()));
    EXPECT_FALSE(file_fingerprint((dir.path() / "fifo").string()));
    EXPECT_FALSE(file_fingerprint(dir.path().string()));
    EXPECT_FALSE(file_fingerprint((dir.path() / "missing").string()));
    // The part before a NUL is a real file; the path as given names none.
    EXPECT_FALSE(file_fingerprint(exact.string() + std::string("\0.x", 3)));
    EXPECT_FALSE(cheap_stat(exact.string() + std::string("\0.x", 3)));
}

TEST(FingerprintTest, MtimeBeforeTheEpochIsZero) {
    auto dir = TempDirectory::create("fingerprint").value();
    auto const old = dir.path() / "old";
    write_file(old, "x");
    // Entry 0 is the access time and entry 1 the modification time, both 1000 seconds before the
    // epoch. The negative result is clamped to 0.
    struct timespec times[2] = {{-1000, 0}, {-1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    struct ::stat status {};
    ASSERT_EQ(::lstat(old.c_str(), &status), 0);
    EXPECT_EQ(mtime_millis(status), 0);
    EXPECT_EQ(file_fingerprint(old.string()), content_hash("x"));
}

TEST(FingerprintTest, DirtyGenerationDependsOnTheSetOfPairsOnly) {
    EXPECT_EQ(dirty_generation({}), 0);
    auto const one = dirty_generation({{"a", "1"}});
    EXPECT_GT(one, 0);
    EXPECT_EQ(dirty_generation({{"a", "1"}, {"a", "1"}}), one);
    EXPECT_EQ(dirty_generation({{"a", "1"}, {"b", "2"}}), dirty_generation({{"b", "2"}, {"a", "1"}}));
    // Both pairs join to abc, so the border between path and fingerprint has to enter the hash.
    EXPECT_NE(dirty_generation({{"ab", "c"}}), dirty_generation({{"a", "bc"}}));
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 40; ++i) many.emplace_back("p" + std::to_string(i), "f");
    auto reversed = many;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(dirty_generation(many), dirty_generation(reversed));
}

}  // namespace
}  // namespace ravel::project_context::fingerprint
