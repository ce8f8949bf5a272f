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
    /// Takes one chunk and calls on_line(std::string_view) for every line it completes.
    template <class OnLine>
    void feed(std::string_view chunk, OnLine&& on_line) {
        if (is_valid_utf8_chunk(chunk)) {
            split(chunk, on_line);
        } else {
            std::string const decoded = lossy(chunk);
            split(decoded, on_line);
        }
    }

    /// What is left of an incomplete last line.
    std::string_view pending() const { return pending_; }

private:
    // Lines are cut from the chunk itself; only an incomplete one is kept.
    template <class OnLine>
    void split(std::string_view text, OnLine& on_line) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            pending_.append(text);
            return;
        }
        if (!pending_.empty()) {
            pending_.append(text.substr(0, end));
            on_line(trimmed(pending_));
            pending_.clear();
        } else {
            on_line(trimmed(text.substr(0, end)));
        }
        std::size_t start = end + 1;
        for (end = text.find('\n', start); end != std::string_view::npos; end = text.find('\n', start)) {
            on_line(trimmed(text.substr(start, end - start)));
            start = end + 1;
        }
        pending_.assign(text.substr(start));
    }

    static bool is_valid_utf8_chunk(std::string_view chunk);
    static std::string lossy(std::string_view chunk);
    static std::string_view trimmed(std::string_view line);

    std::string pending_;
};

}  // namespace ravel::assistant_chat
