// Reading a child's output stream line by line, and writing whole lines to
// its input.
#pragma once

#include <functional>
#include <string_view>

namespace ravel {

/// Calls on_line for every line of fd (without "\n" and a "\r" before it)
/// until the end of the stream, a read error or a line that is not UTF-8;
/// a last line without "\n" counts.
void read_utf8_lines(int fd, std::function<void(std::string_view)> const& on_line);

/// Writes every byte to fd, retrying interrupted writes; false when a write
/// fails or accepts nothing.
bool write_all_bytes(int fd, std::string_view bytes);

}  // namespace ravel
