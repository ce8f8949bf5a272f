/*
 * Reads and writes Content-Length framed JSON messages over file descriptors, and reads single
 * length-limited text lines. Incoming bytes pass through the reader's buffer: header lines are
 * taken from it one by one until an empty line, then the body is read by its exact length and
 * parsed. Outgoing values are serialised first, so that their byte length can go into the header.
 * System call failures travel as errno values inside the reader and become transport errors at the
 * frame level. One reader must serve a descriptor throughout, because it may already hold bytes of
 * the next frame.
 */
#include "language_services/transport.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"

namespace ravel::language_services {

namespace {

// Removes every trailing CR and LF byte.
void strip_line_end(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

TransportError transport_error(TransportError::Kind kind, std::string detail = {}) {
    return TransportError{kind, std::move(detail)};
}

// An unsigned decimal: an optional "+", then one or more digits, fitting 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
    // A lone "+" leaves nothing and is refused below; a minus sign fails the digit test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + digit cannot wrap. With value
        // 1844674407370955161, a digit of 5 gives exactly UINT64_MAX and passes, while a 6 is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

// A pipe may accept only part of the data, so the loop advances by what was taken and goes on. An
// error can therefore come after some bytes have already been written.
std::expected<void, int> write_all(int fd, char const* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // Without this a write that takes nothing would repeat forever.
        if (n == 0) return std::unexpected(EIO);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::string TransportError::message() const {
    switch (kind) {
    case Kind::Closed: return "language server stream closed";
    case Kind::InvalidHeader: return fmt::format("invalid LSP header: {}", detail);
    case Kind::BodyTooLarge: return fmt::format("LSP body exceeds {} bytes", kMaxFrameBodyBytes);
    case Kind::Io: return fmt::format("language server I/O failed: {}", detail);
    case Kind::InvalidJson: return fmt::format("language server sent invalid JSON: {}", detail);
    }
    return "language server stream closed";
}

// Overwrites the buffer from its start, so it may be called only when every buffered byte is
// consumed. Returns false at the end of the stream.
std::expected<bool, int> FdReader::fill() {
    begin_ = end_ = 0;
    for (;;) {
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        end_ = static_cast<std::size_t>(n);
        return n > 0;
    }
}

std::expected<std::size_t, int> FdReader::read_line(std::string& line, std::size_t keep, bool consume_rest) {
    std::size_t consumed = 0;
    for (;;) {
        if (begin_ == end_) {
            auto more = fill();
            if (!more) return std::unexpected(more.error());
            // An unterminated last line is returned with its count; only the next call then
            // reports 0.
            if (!*more) return consumed;
        }
        char const* start = buffer_.data() + begin_;
        std::size_t available = end_ - begin_;
        auto* lf = static_cast<char const*>(std::memchr(start, '\n', available));
        std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : available;
        // The limit applies to the whole of line, including what it held before the call. The size
        // test also keeps the unsigned subtraction from wrapping.
        std::size_t kept = line.size() < keep ? std::min(take, keep - line.size()) : 0;
        // With keep 4 and "abcdef" buffered, "abcd" is appended, 4 is returned and "ef" stays
        // buffered. If the LF is already in the buffer the whole line is consumed instead, so the
        // returned count can exceed keep.
        if (!consume_rest && !lf && kept < take) {
            // The caller wants no more than keep bytes: stop inside the line.
            line.append(start, kept);
            begin_ += kept;
            return consumed + kept;
        }
        line.append(start, kept);
        begin_ += take;
        consumed += take;
        if (lf) return consumed;
    }
}

std::expected<void, int> FdReader::read_exact(char* out, std::size_t size) {
    // Bytes read ahead with the header come first, since the descriptor has already moved past
    // them.
    std::size_t buffered = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, buffered);
    begin_ += buffered;
    out += buffered;
    size -= buffered;
    // The rest goes straight into the caller's buffer.
    while (size > 0) {
        ssize_t n = ::read(fd_, out, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return std::unexpected(EPIPE);
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<Json, TransportError> read_frame(FdReader& reader) {
    using Kind = TransportError::Kind;
    std::size_t block_bytes = 0;
    std::optional<std::uint64_t> content_length;
    for (;;) {
        std::string line;
        // One byte more than the block may still hold shows an overlong line
        // without consuming the rest of it.
        auto consumed = reader.read_line(line, kMaxHeaderBlockBytes + 1 - block_bytes, /*consume_rest=*/false);
        if (!consumed) return std::unexpected(transport_error(Kind::Io, os_error_text(consumed.error())));
        // The limit passed to read_line is at least 1, so a count of 0 can only mean the end of
        // the stream. An end between two header lines also gives Closed.
        if (*consumed == 0) return std::unexpected(transport_error(Kind::Closed));
        block_bytes += *consumed;
        // Past this check block_bytes is at most 16384, so the limit computed for the next line
        // cannot fall below 1.
        if (block_bytes > kMaxHeaderBlockBytes)
            return std::unexpected(transport_error(Kind::InvalidHeader, "header block is too large"));
        strip_line_end(line);

        // The line end is already stripped, so a bare LF closes the block just as CR LF does.
        if (line.empty()) {
            if (!content_length) return std::unexpected(transport_error(Kind::InvalidHeader, "missing Content-Length"));
            // The length was checked against the body limit when its header was read, which bounds
            // this allocation to 8388608 bytes.
            std::string body(static_cast<std::size_t>(*content_length), '\0');
            if (auto read = reader.read_exact(body.data(), body.size()); !read) {
                int err = read.error();
                std::string text = err == EPIPE ? "failed to fill whole buffer" : os_error_text(err);
                return std::unexpected(transport_error(Kind::Io, std::move(text)));
            }
            // The body is fully consumed by now, so after a JSON error the reader stands at the
            // start of the next frame. After header or size errors it does not.
            auto parsed = parse_json(body);
            if (!parsed) return std::unexpected(transport_error(Kind::InvalidJson, parsed.error().message));
            return std::move(*parsed);
        }
        if (!is_valid_utf8(line))
            return std::unexpected(transport_error(Kind::InvalidHeader, "header is not ASCII/UTF-8"));
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) return std::unexpected(transport_error(Kind::InvalidHeader, line));
        std::string_view name = trim(std::string_view(line).substr(0, colon));
        // Other headers are skipped, but they must still be valid UTF-8 and contain a colon.
        if (!equals_ignoring_ascii_case(name, "content-length")) continue;
        // A second length is refused even when it equals the first.
        if (content_length)
            return std::unexpected(transport_error(Kind::InvalidHeader, "duplicate Content-Length"));
        auto value = parse_content_length(trim(std::string_view(line).substr(colon + 1)));
        if (!value) return std::unexpected(transport_error(Kind::InvalidHeader, line));
        if (*value > kMaxFrameBodyBytes) return std::unexpected(transport_error(Kind::BodyTooLarge));
        content_length = value;
    }
}

// Header and body go out in separate writes, so callers sharing a descriptor must serialise their
// calls or frames would interleave. A failed write can leave a partial frame in the stream.
std::expected<void, TransportError> write_frame(int fd, Json const& value) {
    std::string body = dump_json(value);
    if (body.size() > kMaxFrameBodyBytes)
        return std::unexpected(transport_error(TransportError::Kind::BodyTooLarge));
    std::string header = fmt::format("Content-Length: {}\r\n\r\n", body.size());
    auto written = write_all(fd, header.data(), header.size());
    if (written) written = write_all(fd, body.data(), body.size());
    if (!written) return std::unexpected(transport_error(TransportError::Kind::Io, os_error_text(written.error())));
    return {};
}

std::expected<std::optional<std::string>, int> read_bounded_line(FdReader& reader, std::size_t limit) {
    std::string line;
    line.reserve(std::min<std::size_t>(limit, 512));
    auto consumed = reader.read_line(line, limit);
    if (!consumed) return std::unexpected(consumed.error());
    // A blank line still counts its LF, so it yields an empty string rather than none.
    if (*consumed == 0) return std::optional<std::string>{};
    strip_line_end(line);
    // The cut at limit bytes can split a multi-byte character, which the lossy decoding tolerates.
    return std::optional<std::string>(utf8_lossy(line));
}

}  // namespace ravel::language_services
