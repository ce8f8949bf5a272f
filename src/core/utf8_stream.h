// Lossy UTF-8 decoding of bytes that arrive in pieces: the text is exactly
// what utf8_lossy gives for all the bytes at once, however they are cut.
#pragma once

#include <string>
#include <string_view>

namespace ravel {

/// Decodes a byte stream piece by piece, holding back at most the three
/// bytes of a character a piece leaves unfinished.
class Utf8LossyStream {
public:
    /// Appends to out the text of the bytes so far that no later byte can
    /// change.
    void feed(std::string_view bytes, std::string& out);
    /// Appends the text of what was held back; the stream starts afresh.
    void finish(std::string& out);

private:
    std::string held_;
};

}  // namespace ravel
