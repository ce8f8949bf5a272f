#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/utf8_stream.h"

namespace ravel {
namespace {

// The stream's text for bytes cut at the given offsets.
std::string streamed(std::string_view bytes, std::vector<std::size_t> const& cuts) {
    Utf8LossyStream stream;
    std::string out;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        stream.feed(bytes.substr(at, cut - at), out);
        at = cut;
    }
    stream.feed(bytes.substr(at), out);
    stream.finish(out);
    return out;
}

// Whole, cut short and ill-formed sequences, cut in one place and in two:
// the text is always that of the bytes decoded at once.
TEST(Utf8LossyStream, AnyCutGivesTheTextOfTheWhole) {
    std::string const samples[] = {
        "plain ascii",
        "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // two, three and four bytes
        "\xe2\x82",                                         // a character cut short at the end
        "a\xe2\x82z",                                       // cut short inside
        "\xed\xa0\x80",                                     // a surrogate
        "\xe0\x80\xaf",                                     // overlong
        "\xf0\x9f\x98",                                     // four bytes missing their last
        "\x80\x80\x80\x80\x80",                             // continuations alone
        "\xc3\xa9\xa9",                                     // a continuation after a whole character
        "\xf5\x80\xc0\xc1\xff",                             // bytes that start nothing
        "\xf4\x90\x80\x80",                                 // past the last code point
        "x\xf0\x9f\x98\x80\xf0\x9f",
    };
    for (std::string const& bytes : samples) {
        std::string const whole = utf8_lossy(bytes);
        for (std::size_t i = 0; i <= bytes.size(); ++i) {
            EXPECT_EQ(streamed(bytes, {i}), whole) << debug_quote(bytes) << " cut at " << i;
            for (std::size_t j = i; j <= bytes.size(); ++j)
                EXPECT_EQ(streamed(bytes, {i, j}), whole) << debug_quote(bytes) << " cut at " << i << ", " << j;
        }
    }
}

TEST(Utf8LossyStream, RandomBytesInRandomPiecesDecodeAsAWhole) {
    std::mt19937 rng(11);
    char const alphabet[] = {'a', '\n', '\x80', '\xbf', '\xc3', '\xa9', '\xe2', '\x82', '\xac', '\xf0', '\x9f', '\xed', '\xff'};
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        for (std::size_t n = rng() % 40; n > 0; --n) bytes += alphabet[rng() % sizeof alphabet];
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; at < bytes.size(); at += 1 + rng() % 5) cuts.push_back(at);
        ASSERT_EQ(streamed(bytes, cuts), utf8_lossy(bytes)) << debug_quote(bytes);
    }
}

}  // namespace
}  // namespace ravel
