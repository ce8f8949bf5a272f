// The first lines of a text file and the count of all its lines, read as a
// stream: a file of any size is read in pieces and only its head is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::spec_writer {

/// The head of a text: its first lines joined by "\n", and how many lines
/// the whole text has.
struct TextHead {
    std::string text;
    std::uint64_t total_lines = 0;
};

/// Builds the head of a text from its bytes taken piece by piece. Lines end
/// at "\n", a "\r" that ends a line is dropped, and a final "\n" starts no
/// further line. Only the first max_lines lines are kept, each cut to at
/// most max_line_bytes on a character boundary; every line is counted, and
/// the whole text must be UTF-8.
class TextHeadBuilder {
public:
    TextHeadBuilder(std::uint64_t max_lines, std::size_t max_line_bytes);

    /// Takes the next bytes of the text.
    void add(std::string_view bytes);
    /// Whether the bytes taken so far are already not UTF-8.
    bool failed() const { return !valid_; }
    /// The head once every byte was taken; none when the text is not UTF-8.
    std::optional<TextHead> finish();

private:
    void check_utf8(std::string_view bytes);
    void end_line();

    std::uint64_t max_lines_;
    std::size_t max_line_bytes_;
    bool valid_ = true;
    std::string carry_;  // the start of a character the last piece cut
    std::string line_;   // the kept start of the current line, one byte past the cut
    bool line_overflowed_ = false;
    bool in_line_ = false;
    TextHead head_;
};

/// The head of the regular file at path (see TextHeadBuilder), read as a
/// stream; a file that is not regular (a folder, a device), cannot be read
/// or is not UTF-8 fails.
std::expected<TextHead, std::string> read_text_head(std::filesystem::path const& path, std::uint64_t max_lines,
                                                    std::size_t max_line_bytes);

}  // namespace ravel::spec_writer
