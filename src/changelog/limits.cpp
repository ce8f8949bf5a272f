#include "changelog/limits.h"

#include "core/text.h"
#include "core/unicode.h"

namespace ravel::changelog::limits {

std::string bounded_text(std::string_view text, std::size_t limit) {
    // One pass: the byte end of the prefix of limit characters and the last
    // white space inside it, by character position.
    std::size_t pos = 0;
    std::size_t chars = 0;
    std::size_t last_space_byte = std::string_view::npos;
    std::size_t last_space_char = 0;
    while (pos < text.size() && chars < limit) {
        auto cp = code_point_at(text, pos);
        if (is_unicode_white_space(cp.value)) {
            last_space_byte = pos;
            last_space_char = chars;
        }
        pos += cp.length;
        ++chars;
    }
    if (pos >= text.size()) return std::string(text);
    std::string_view prefix = text.substr(0, pos);
    if (last_space_byte != std::string_view::npos && last_space_char >= limit / 2)
        prefix = prefix.substr(0, last_space_byte);
    std::string out(trim_end(prefix));
    out += "\u2026";
    return out;
}

}  // namespace ravel::changelog::limits
