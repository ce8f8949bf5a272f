// LineOutput: whole lines written to one descriptor, from any thread, one
// line at a time (the headless protocol's output).
#pragma once

#include <initializer_list>
#include <mutex>
#include <string_view>

namespace ravel {

/// Writes lines to a descriptor it does not own; lines never interleave.
class LineOutput {
public:
    explicit LineOutput(int fd) : fd_(fd) {}
    LineOutput(LineOutput const&) = delete;
    LineOutput& operator=(LineOutput const&) = delete;

    /// Writes the pieces, one after the other, and a line feed as one line;
    /// false when the reader has gone away.
    bool write_line(std::initializer_list<std::string_view> pieces);
    int fd() const { return fd_; }

private:
    int fd_;
    std::mutex mutex_;
};

}  // namespace ravel
