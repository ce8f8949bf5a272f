#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "git/listing_count.h"

namespace ravel::git {
namespace {

using namespace std::chrono_literals;

PreparedCommand shell_listing(std::string script) { return PreparedCommand{"/bin/sh", {"-c", std::move(script)}, "/", {}}; }

// A listing is taken record by record within its bounds; past one of them
// the records seen are not the listing, and the reason says which bound.
TEST(ListingCount, ARecordIsTakenAsItStreamsWithinTheBounds) {
    ListingBounds const roomy;
    struct Case {
        char const* what;
        std::string script;
        ListingBounds bounds;
        std::vector<std::string> heads;  ///< the records handed over, in order
        std::size_t distinct;
        std::optional<std::string> past_bounds;
    } const cases[] = {
        {"records ended by NUL, one named twice", R"(printf 'a\0bb\0a\0')", roomy, {"a", "bb", "a"}, 2, std::nullopt},
        {"a last record without its NUL", R"(printf 'a\0b')", roomy, {"a", "b"}, 2, std::nullopt},
        {"empty records", R"(printf '\0a\0\0')", roomy, {"a"}, 1, std::nullopt},
        {"more records than the bound", R"(printf 'a\0b\0c\0')", {2, roomy.bytes, roomy.deadline}, {"a", "b"}, 2,
         "git listed more than 2 entries"},
        {"more bytes than the bound", "head -c 100000 /dev/zero", {roomy.entries, 4096, roomy.deadline}, {}, 0,
         "git listed more than 4096 bytes"},
        {"a MiB bound", "head -c 3000000 /dev/zero | tr '\\0' a", {roomy.entries, 1 << 20, roomy.deadline}, {}, 0,
         "git listed more than 1 MiB"},
        {"a listing past its deadline", R"(printf 'a\0'; exec sleep 30)", {roomy.entries, roomy.bytes, 1s}, {"a"}, 1,
         "git did not finish the listing within 1s"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> heads;
        DistinctRecords distinct;
        auto reading = read_listing(shell_listing(c.script), c.bounds, [&](ListedRecord const& r) {
            heads.emplace_back(r.head);
            distinct.add(r.digest);
        });
        EXPECT_EQ(reading.past_bounds, c.past_bounds);
        EXPECT_EQ(heads, c.heads);
        EXPECT_EQ(distinct.count(), c.distinct);
    }
}

// Once a bound is passed git is not left to run on until its deadline: the
// reader has all it will take, and git is ended there.
TEST(ListingCount, AListingPastItsBoundsEndsGitAtOnce) {
    ListingBounds const roomy{std::size_t{1} << 20, std::uint64_t{64} << 20, 60s};
    struct Case {
        char const* what;
        std::string script;
        ListingBounds bounds;
        std::string past_bounds;
    } const cases[] = {
        {"past the entries", R"(printf 'a\0b\0c\0'; exec sleep 60)", {2, roomy.bytes, roomy.deadline},
         "git listed more than 2 entries"},
        {"past the bytes", "head -c 100000 /dev/zero; exec sleep 60", {roomy.entries, 4096, roomy.deadline},
         "git listed more than 4096 bytes"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const started = std::chrono::steady_clock::now();
        auto reading = read_listing(shell_listing(c.script), c.bounds, [](ListedRecord const&) {});
        EXPECT_EQ(reading.past_bounds, c.past_bounds);
        ASSERT_FALSE(reading.run);
        EXPECT_EQ(reading.run.error().kind, GitCommandError::Kind::Cancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    }
}

// A record is known by all its bytes from where its key starts, however
// long: records past their heads differing in their last byte are two, and
// records differing only before their keys are one.
TEST(ListingCount, ARecordIsKnownByItsKeyWhateverItsLength) {
    auto const npos = std::string_view::npos;
    struct Case {
        char const* what;
        std::string script;
        RecordKeyStart key_start;
        std::size_t distinct;
        std::vector<std::uint64_t> sizes;
        std::vector<std::size_t> key_starts;
    } const cases[] = {
        {"long records differing in their last byte",
         "for end in x y x; do head -c 300000 /dev/zero | tr '\\0' p; printf \"$end\\0\"; done", {}, 2,
         {300001, 300001, 300001}, {0, 0, 0}},
        {"records differing before their keys", R"(printf '? name\0! name\0? other\0')",
         [](std::string_view) { return std::size_t{2}; }, 2, {6, 6, 7}, {2, 2, 2}},
        {"a key beyond the head", R"(printf 'name\0')", [&](std::string_view) { return npos; }, 1, {4}, {npos}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        DistinctRecords distinct;
        std::vector<std::uint64_t> sizes;
        std::vector<std::size_t> key_starts;
        auto reading = read_listing(
            shell_listing(c.script), {},
            [&](ListedRecord const& r) {
                distinct.add(r.digest);
                sizes.push_back(r.size);
                key_starts.push_back(r.key_start);
                EXPECT_LE(r.head.size(), kRecordHeadBytes);
            },
            c.key_start);
        ASSERT_TRUE(reading.run && reading.run->success());
        EXPECT_FALSE(reading.past_bounds);
        EXPECT_EQ(distinct.count(), c.distinct);
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(key_starts, c.key_starts);
    }
}

}  // namespace
}  // namespace ravel::git
