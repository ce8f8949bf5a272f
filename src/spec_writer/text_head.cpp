/*
 * Reads a file in fixed-size pieces and builds its first lines and its total line count without
 * holding the whole file. Each piece goes to TextHeadBuilder::add, which first checks its UTF-8
 * and then splits it into lines. A character or a line may be cut anywhere between two pieces, so
 * the builder carries the unfinished part of each over to the next call. finish must come once,
 * after the last piece, because it closes a line without a final "\n" and moves the head out.
 */
#include "spec_writer/text_head.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/regular_file_read.h"
#include "core/text.h"

namespace ravel::spec_writer {

namespace {

constexpr std::size_t kReadPieceBytes = 128 * 1024;

// Bytes after the first in a UTF-8 character have the bit pattern 10xxxxxx, which the mask 0xC0
// isolates.
bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// How many bytes the character that begins with lead has (1 for a byte that
// cannot begin one: the check of that byte fails at once).
std::size_t character_length(char lead) {
    auto const b = static_cast<unsigned char>(lead);
    if (b >= 0xC0 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF7) return 4;
    return 1;
}

// How many bytes at the end of bytes begin a character that goes on past them.
std::size_t unfinished_tail(std::string_view bytes) {
    // Three bytes back are enough, since a character has at most four and an unfinished one at
    // most three. For "a" followed by E2 82, k = 1 finds a continuation byte and k = 2 finds E2,
    // which needs three bytes, so the result is 2; with AC added the character is complete and the
    // result is 0.
    for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
        char const c = bytes[bytes.size() - k];
        if (continues_character(c)) continue;
        return character_length(c) > k ? k : 0;
    }
    return 0;
}

}  // namespace

TextHeadBuilder::TextHeadBuilder(std::uint64_t max_lines, std::size_t max_line_bytes)
    : max_lines_(max_lines), max_line_bytes_(max_line_bytes) {}

void TextHeadBuilder::check_utf8(std::string_view bytes) {
    // Completes the character the previous piece cut before looking at the rest. A piece too short
    // to complete it is used up whole, and the carry waits for the next one.
    if (!carry_.empty()) {
        std::size_t const missing = character_length(carry_.front()) - carry_.size();
        std::size_t const taken = std::min(missing, bytes.size());
        carry_.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
        if (taken < missing) return;
        if (!is_valid_utf8(carry_)) valid_ = false;
        carry_.clear();
    }
    std::size_t const tail = unfinished_tail(bytes);
    if (!is_valid_utf8(bytes.substr(0, bytes.size() - tail))) valid_ = false;
    // The cut character is held back rather than judged, and an empty tail leaves the carry empty.
    carry_.assign(bytes.substr(bytes.size() - tail));
}

void TextHeadBuilder::add(std::string_view bytes) {
    if (!valid_) return;
    check_utf8(bytes);
    while (!bytes.empty()) {
        void const* found = std::memchr(bytes.data(), '\n', bytes.size());
        std::size_t const end = found ? static_cast<char const*>(found) - bytes.data() : bytes.size();
        // Set for lines past max_lines_ too, so that finish also counts a last line that has no
        // "\n".
        if (end > 0) in_line_ = true;
        if (head_.total_lines < max_lines_ && !line_overflowed_) {
            // line_ holds at most max_line_bytes_ + 1 bytes, so the subtraction cannot wrap. The
            // extra byte makes room for a "\r": with a limit of 4, "abcd\r" is kept whole and
            // loses the "\r" in end_line, while "abcdef" keeps "abcde", is marked as overflowed
            // and is cut to "abcd".
            std::size_t const room = max_line_bytes_ + 1 - line_.size();
            line_.append(bytes.substr(0, std::min(end, room)));
            if (end > room) line_overflowed_ = true;
        }
        if (!found) break;
        end_line();
        bytes.remove_prefix(end + 1);
    }
}

void TextHeadBuilder::end_line() {
    if (head_.total_lines < max_lines_) {
        // A "\r" past the cut is dropped with the rest of the line.
        if (!line_overflowed_ && line_.ends_with('\r')) line_.pop_back();
        // The break goes before each line but the first, so the head has no trailing "\n" and
        // empty lines are preserved.
        if (head_.total_lines > 0) head_.text += '\n';
        head_.text += utf8_prefix(line_, max_line_bytes_);
    }
    ++head_.total_lines;
    line_.clear();
    line_overflowed_ = false;
    in_line_ = false;
}

// A carry left over means the text ended inside a character, which is not UTF-8. "a\nb" and
// "a\nb\n" both count 2 lines, and an empty text counts 0.
std::optional<TextHead> TextHeadBuilder::finish() {
    if (!valid_ || !carry_.empty()) return std::nullopt;
    if (in_line_) end_line();
    return std::move(head_);
}

std::expected<TextHead, std::string> read_text_head(std::filesystem::path const& path, std::uint64_t max_lines,
                                                    std::size_t max_line_bytes) {
    auto fd = open_regular_file(path);
    if (!fd) return std::unexpected(fd.error().text());
    TextHeadBuilder builder(max_lines, max_line_bytes);
    std::string piece(kReadPieceBytes, '\0');
    // Stops at the first piece found not to be UTF-8 instead of reading a large file to its end.
    while (!builder.failed()) {
        ssize_t const n = ::read(fd->get(), piece.data(), piece.size());
        if (n < 0) {
            // A read interrupted by a signal took nothing, so it is simply tried again.
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        builder.add(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    auto head = builder.finish();
    if (!head) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*head);
}

}  // namespace ravel::spec_writer
