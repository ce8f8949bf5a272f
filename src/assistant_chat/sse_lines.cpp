/*
 * Gives the line splitter its UTF-8 check, repair and trimming, so that the templates in the
 * header need no text library.
 */
#include "assistant_chat/sse_lines.h"

#include "core/text.h"

namespace ravel::assistant_chat {

bool SseLineBuffer::is_valid_utf8_chunk(std::string_view chunk) { return is_valid_utf8(chunk); }

std::string SseLineBuffer::lossy(std::string_view chunk) { return utf8_lossy(chunk); }

std::string_view SseLineBuffer::trimmed(std::string_view line) {
    // Most lines carry no surrounding white space beyond a carriage return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return line;
    unsigned char const first = static_cast<unsigned char>(line.front());
    unsigned char const last = static_cast<unsigned char>(line.back());
    // ASCII above the space at both ends leaves no white space to trim; a space, tab or non-ASCII
    // byte at either end takes the full trim.
    bool const plain_ends = first > ' ' && first < 0x80 && last > ' ' && last < 0x80;
    return plain_ends ? line : trim(line);
}

}  // namespace ravel::assistant_chat
