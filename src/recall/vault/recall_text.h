// Character classes the recall scanners share: Unicode white space and
// letters-or-digits over UTF-8 text, and ASCII lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::recall {

/// One character of UTF-8 text (an ill-formed byte reads as U+FFFD of length 1).
struct TextChar {
    char32_t value = 0;
    std::size_t pos = 0;
    std::size_t length = 0;
};

/// The characters of text in order.
std::vector<TextChar> text_chars(std::string_view text);
bool is_white_space(char32_t c);
/// A letter or digit of any script.
bool is_letter_or_digit(char32_t c);
/// A model's reply without a fence around it: "```json" (or a bare "```")
/// in front and "```" at the end, white space trimmed around each.
std::string_view strip_json_fence(std::string_view text);
/// The text when it has at most max_bytes bytes, else its first max_bytes
/// (cut back to a character boundary) and "…".
std::string excerpt(std::string_view text, std::size_t max_bytes);

/// Maximal runs of characters that keep(c) accepts, in order.
template <class Keep>
std::vector<std::string_view> runs_of(std::string_view text, Keep keep) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (auto const& c : text_chars(text)) {
        if (keep(c.value)) {
            if (start == std::string_view::npos) start = c.pos;
        } else if (start != std::string_view::npos) {
            out.push_back(text.substr(start, c.pos - start));
            start = std::string_view::npos;
        }
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

}  // namespace ravel::recall
