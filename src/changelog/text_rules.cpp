/*
 * Splits text into lower-cased words and into lines; the lines are views into the caller's text
 * and live only as long as it does.
 */
#include "changelog/text_rules.h"

#include "core/unicode.h"

namespace ravel::changelog {

std::vector<std::string> goal_tokens(std::string_view text) {
    std::vector<std::string> out;
    std::u32string current;
    // Each token is lower-cased as a word of its own, so a capital sigma
    // that ends it takes the final form.
    auto flush = [&] {
        // Adjacent separators, as in "a - b", would otherwise produce empty tokens.
        if (current.empty()) return;
        out.push_back(unicode_full_lower(encode_utf8(current)));
        current.clear();
    };
    for (char32_t c : decode_utf8(text)) {
        if (is_alphanumeric(c))
            current.push_back(c);
        else
            flush();
    }
    // The last word has no separator behind it; without this call "fix login" would give only
    // "fix".
    flush();
    return out;
}

std::string lower_text(std::string_view text) { return unicode_full_lower(text); }

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // Text ending in a line feed yields a final empty line, and empty text yields one empty
        // line.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace ravel::changelog
