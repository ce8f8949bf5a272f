#include "git/output_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravel::git {
namespace {

// Records of "--numstat -z" as git writes them: a rename names its old and new
// path in fields of their own, and no path is quoted, unescaped or trimmed.
TEST(NulListings, NumstatRecordsKeepEveryPathByte) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        std::vector<NumstatRecord> records;
    } const cases[] = {
        {"1\t0\t\0docs/old/a.md\0docs/new/a.md\0"s, {{"1", "0", "docs/new/a.md", "docs/old/a.md"}}},
        {"2\t3\t\0dir/sub/f\0dir/f\0"s, {{"2", "3", "dir/f", "dir/sub/f"}}},
        {"0\t0\t\0old.txt\0new.txt\0"s, {{"0", "0", "new.txt", "old.txt"}}},
        {"4\t1\tplain\0"s, {{"4", "1", "plain"}}},
        {"-\t-\tbin.dat\0"s, {{"-", "-", "bin.dat"}}},
        {"1\t0\ttab\tx.txt\0"s, {{"1", "0", "tab\tx.txt"}}},
        {"1\t0\tquo\"te.txt\0"s, {{"1", "0", "quo\"te.txt"}}},
        {"1\t0\tsolo-\xff.txt\0"s, {{"1", "0", "solo-\xff.txt"}}},
        {"1\t0\t lead.txt \0"s, {{"1", "0", " lead.txt "}}},
        {"1\t0\tnew\nline\0"s, {{"1", "0", "new\nline"}}},
        {"1\t0\ta\0-\t-\t\0b\0c\0"s, {{"1", "0", "a"}, {"-", "-", "c", "b"}}},
        // A listing cut inside a record keeps the records before it.
        {"1\t0\ta\0" "2\t0\t\0old\0"s, {{"1", "0", "a"}}},
        {"1\t0\tunterminated"s, {}},
    };
    for (auto const& c : cases) {
        auto got = parse_numstat_z(c.bytes);
        ASSERT_EQ(got.size(), c.records.size()) << testing::PrintToString(c.bytes);
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].added, c.records[i].added);
            EXPECT_EQ(got[i].deleted, c.records[i].deleted);
            EXPECT_EQ(got[i].path, c.records[i].path) << testing::PrintToString(c.bytes);
            EXPECT_EQ(got[i].old_path, c.records[i].old_path);
        }
    }
}

// Records of "--name-status -z": a rename or copy names both paths, its score
// is dropped from the status, and paths keep every byte.
TEST(NulListings, NameStatusRecordsKeepEveryPathByte) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        std::vector<NameStatusRecord> records;
    } const cases[] = {
        {"M\0src/a.ts\0"s, {{"M", "src/a.ts", "src/a.ts", "M"}}},
        {"R100\0old.ts\0new name.ts\0"s, {{"R", "old.ts", "new name.ts", "R100"}}},
        {"C075\0a\0b\0D\0gone\0"s, {{"C", "a", "b", "C075"}, {"D", "gone", "gone", "D"}}},
        {"A\0 lead\ttab\n\"q\\\xff \0"s, {{"A", " lead\ttab\n\"q\\\xff ", " lead\ttab\n\"q\\\xff ", "A"}}},
        {"T\0link\0R090\0cut\0"s, {{"T", "link", "link", "T"}}},
        {"M\0unterminated"s, {}},
    };
    for (auto const& c : cases) {
        auto got = parse_name_status_z(c.bytes);
        ASSERT_EQ(got.size(), c.records.size()) << testing::PrintToString(c.bytes);
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].status, c.records[i].status);
            EXPECT_EQ(got[i].field, c.records[i].field);
            EXPECT_EQ(got[i].old_path, c.records[i].old_path);
            EXPECT_EQ(got[i].path, c.records[i].path) << testing::PrintToString(c.bytes);
        }
    }
}

// The words of a line of git's counts or ids, whatever white space runs
// between them.
TEST(OutputText, WhitespaceSplitKeepsOnlyTheWords) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> words;
    } const cases[] = {
        {"", {}},
        {" \t\r\n\v\f", {}},
        {"3\t2\n", {"3", "2"}},
        {"  a  b\r\nc", {"a", "b", "c"}},
        {"one", {"one"}},
    };
    for (auto const& c : cases) EXPECT_EQ(split_whitespace(c.text), c.words) << testing::PrintToString(c.text);
}

// Two counts and nothing else: the answer of "rev-list --left-right --count".
TEST(OutputText, TwoCountsAreExactlyTwoNumbers) {
    using Two = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        std::string_view text;
        Two counts;
    } const cases[] = {
        {"3\t2\n", Two({3, 2})}, {"0 0", Two({0, 0})}, {"", std::nullopt},         {"1\n", std::nullopt},
        {"1\tmany", std::nullopt}, {"1\t-2", std::nullopt}, {"1\t0\t7", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(parse_two_counts(c.text), c.counts) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace ravel::git
