// Whole reads and writes of a descriptor, for the helper's modes.
#pragma once

#include <string>
#include <string_view>

namespace ravel::hook {

/// Everything fd gives until its end (or a read error).
std::string read_all(int fd);
/// All of text to fd, as far as it takes it.
void write_all(int fd, std::string_view text);

}  // namespace ravel::hook
