/*
 * Splits a text into views of the caller's bytes, so the lines are valid only while those bytes
 * live.
 */
#include "core/lines_and_reads.h"

namespace ravel {

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t const end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // Going on, npos + 1 would wrap to 0, remove nothing and repeat this line.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace ravel
