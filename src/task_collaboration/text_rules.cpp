/*
 * Text is walked one code point at a time, so trimming and counting work on whole characters and
 * never split one.
 */
#include "task_collaboration/text_rules.h"


#include "core/unicode.h"

namespace ravel::task_collaboration {

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = text.size(), end = 0, pos = 0;
    while (pos < text.size()) {
        auto c = code_point_at(text, pos);
        if (!is_unicode_white_space(c.value)) {
            // begin is set once, end after each visible character: " a b " gives 1 and 4, so the
            // inner space stays.
            if (begin == text.size()) begin = pos;
            end = pos + c.length;
        }
        pos += c.length;
    }
    if (begin == text.size()) return text.substr(text.size());
    return text.substr(begin, end - begin);
}

bool has_visible_text(std::string_view text) { return !trim_white_space(text).empty(); }

std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += code_point_at(text, pos).length) ++count;
    return count;
}

}  // namespace ravel::task_collaboration
