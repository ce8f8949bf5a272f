#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravel {
namespace {

// Well-formed UTF-8 as the Unicode standard's table of well-formed byte
// sequences lists it, one sequence after another.
bool well_formed(std::string_view text) {
    auto const* s = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t const n = text.size();
    for (std::size_t i = 0; i < n;) {
        unsigned const c = s[i];
        auto in = [&](std::size_t k, unsigned lo, unsigned hi) { return i + k < n && s[i + k] >= lo && s[i + k] <= hi; };
        std::size_t len = 0;
        if (c <= 0x7F) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = in(1, 0x80, 0xBF) ? 2 : 0;
        else if (c == 0xE0) len = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
        else if (c == 0xED) len = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
        else if (c == 0xF0) len = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        else if (c >= 0xF1 && c <= 0xF3) len = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        else if (c == 0xF4) len = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Long texts are checked sixteen bytes at a time: every sequence of one and
// two bytes, and every lead of three and four with continuations at and
// beyond the edges of their ranges, at each place within a block, inside a
// text, at its very end and cut short there, agree with the table.
TEST(IsValidUtf8, AgreesWithTheTableOfWellFormedSequences) {
    std::vector<std::string> sequences;
    for (int a = 0; a < 256; ++a) {
        sequences.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) sequences.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    unsigned char const edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
    for (int lead = 0xE0; lead <= 0xFF; ++lead)
        for (unsigned char b : edges)
            for (unsigned char c : edges) {
                sequences.push_back({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)});
                if (lead >= 0xF0)
                    for (unsigned char d : edges)
                        sequences.push_back(
                            {static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
            }
    // Also runs of valid characters across a block's edge.
    sequences.push_back("é日😀日é");
    for (auto const& seq : sequences) {
        for (std::size_t at : {0, 14, 15}) {
            std::string const prefix(at, 'a');
            for (std::string const& text : {prefix + seq + "é" + std::string(70, 'b'), std::string(64, 'c') + prefix + seq}) {
                ASSERT_EQ(is_valid_utf8(text), well_formed(text)) << debug_quote(text);
            }
        }
    }
}

}  // namespace
}  // namespace ravel
