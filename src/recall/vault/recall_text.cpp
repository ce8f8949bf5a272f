/*
 * Decodes UTF-8 into characters with byte positions and cuts replies and excerpts down to size.
 */
#include "recall/vault/recall_text.h"

#include "core/unicode.h"
#include "core/text.h"

namespace ravel::recall {

std::vector<TextChar> text_chars(std::string_view text) {
    std::vector<TextChar> out;
    // A character takes at least one byte, so the byte count is enough room.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        auto const c = code_point_at(text, pos);
        out.push_back(TextChar{c.value, pos, c.length});
        pos += c.length;
    }
    return out;
}

bool is_white_space(char32_t c) { return is_unicode_white_space(c); }

bool is_letter_or_digit(char32_t c) { return is_alphanumeric(c); }

std::string_view strip_json_fence(std::string_view text) {
    // Trimming first lets the fence tests see the real ends of the reply.
    text = trim(text);
    if (text.starts_with("```json"))
        text.remove_prefix(7);
    else if (text.starts_with("```"))
        text.remove_prefix(3);
    text = trim(text);
    if (text.ends_with("```")) text.remove_suffix(3);
    return trim(text);
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // The mark comes on top of max_bytes, so the result can be longer than the limit.
    return std::string(utf8_prefix(text, max_bytes)) + "…";
}

}  // namespace ravel::recall
