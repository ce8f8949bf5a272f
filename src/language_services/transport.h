// The Language Server Protocol's base framing over a server's pipes: a
// Content-Length header block, an empty line, then a JSON body.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json_fwd.h"

namespace ravel::language_services {

/// The largest body a frame may carry, in either direction.
inline constexpr std::size_t kMaxFrameBodyBytes = 8388608;
/// The largest header block of an incoming frame (line ends included).
inline constexpr std::size_t kMaxHeaderBlockBytes = 16384;
/// What the stderr reader keeps of one line.
inline constexpr std::size_t kMaxStderrLineBytes = 4096;

/// Why a frame could not be read or written.
struct TransportError {
    enum class Kind { Closed, InvalidHeader, BodyTooLarge, Io, InvalidJson };
    Kind kind = Kind::Closed;
    std::string detail;  ///< the header text, the OS error or the JSON reader's message

    /// "language server stream closed", "invalid LSP header: {}", ...
    std::string message() const;
};

/// A buffered reader over a descriptor it borrows (blocking reads).
class FdReader {
public:
    explicit FdReader(int fd, std::size_t buffer_size = 8192) : fd_(fd), buffer_(buffer_size) {}

    /// Appends the bytes up to and including the next LF (or up to the end of
    /// the stream) to line, keeping at most keep bytes in line. With
    /// consume_rest the rest of a longer line is read and discarded, else
    /// reading stops once line is full. The number of bytes consumed (0 at
    /// the end of the stream), or the errno of a failed read.
    std::expected<std::size_t, int> read_line(std::string& line, std::size_t keep, bool consume_rest = true);
    /// Fills out completely; EPIPE stands for an end of stream before the last byte.
    std::expected<void, int> read_exact(char* out, std::size_t size);
    /// The bytes read ahead and not yet consumed.
    std::size_t buffered() const { return end_ - begin_; }

private:
    std::expected<bool, int> fill();

    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

/// Reads one frame and parses its body as any JSON value.
std::expected<Json, TransportError> read_frame(FdReader& reader);

/// Writes value as one frame: "Content-Length: {}\r\n\r\n" and the compact
/// body; nothing is written for a body above the limit.
std::expected<void, TransportError> write_frame(int fd, Json const& value);

/// One standard-error line: at most limit bytes of it kept (the rest of the
/// line consumed), trailing CR and LF removed, decoded as lossy UTF-8; none
/// at the end of the stream; the errno of a failed read.
std::expected<std::optional<std::string>, int> read_bounded_line(FdReader& reader,
                                                                 std::size_t limit = kMaxStderrLineBytes);

}  // namespace ravel::language_services
