#include "recall/vault/recall_text.h"

#include "approval/code_points.h"
#include "documentation/text_units.h"

namespace ravel::recall {

std::vector<TextChar> text_chars(std::string_view text) {
    std::vector<TextChar> out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        auto const c = approval::code_point_at(text, pos);
        out.push_back(TextChar{c.value, pos, c.length});
        pos += c.length;
    }
    return out;
}

bool is_white_space(char32_t c) { return approval::is_unicode_white_space(c); }

bool is_letter_or_digit(char32_t c) { return documentation::is_alphanumeric(c); }

}  // namespace ravel::recall
