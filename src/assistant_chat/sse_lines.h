// The lines of a server-sent-event stream as its chunks arrive: each chunk
// is decoded as UTF-8 on its own (invalid sequences become U+FFFD), and every
// line ended by a line feed is handed on at once, white space trimmed at both
// ends; only the incomplete last line is kept between chunks.
#pragma once

#include <string>
#include <string_view>

namespace ravel::assistant_chat {

/// The incomplete line between chunks.
class SseLineBuffer {
public:
    /// Appends chunk and calls on_line(std::string_view) for every complete line.
    template <class OnLine>
    void feed(std::string_view chunk, OnLine&& on_line) {
        append(chunk);
        std::size_t start = 0;
        for (std::size_t end = buffer_.find('\n', scanned_); end != std::string::npos;
             end = buffer_.find('\n', start)) {
            on_line(trimmed(std::string_view(buffer_).substr(start, end - start)));
            start = end + 1;
        }
        buffer_.erase(0, start);
        scanned_ = buffer_.size();
    }

    /// What is left of an incomplete last line.
    std::string_view pending() const { return buffer_; }

private:
    void append(std::string_view chunk);
    static std::string_view trimmed(std::string_view line);

    std::string buffer_;
    std::size_t scanned_ = 0;  ///< the buffer holds no line feed before this
};

}  // namespace ravel::assistant_chat
