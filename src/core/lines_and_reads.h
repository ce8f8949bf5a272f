// Two small helpers kept apart from text.h and fs.h so that few files
// depend on them: splitting a text into lines, and reading an open file to
// its end.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

/// The lines of a text: each ends at a line feed, one carriage return just
/// before it dropped; a final line feed starts no further line.
std::vector<std::string_view> text_lines(std::string_view text);

/// Reads an open file from its position to its end; the errno of a failed read.
std::expected<std::string, int> read_to_end(int fd);

}  // namespace ravel
