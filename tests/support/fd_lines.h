// Reading a child's output line by line in tests, with a deadline so that a
// child that never writes shows as a failed read instead of a hung test.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace ravel::test {

/// Reads from fd until a whole line has arrived (answered without its
/// newline) or the deadline passes or the stream ends (nothing).
std::optional<std::string> read_line(int fd, std::chrono::milliseconds deadline);

}  // namespace ravel::test
