/*
 * Checks the framing between client and language server: a header block with Content-Length, an
 * empty line, then a JSON body of that many bytes. In-memory files stand in for the pipes, so each
 * test fixes the exact bytes and where the input ends. Reading is judged by the parsed body or the
 * exact error text, writing by the bytes left in the file. The last test covers the separate line
 * reader for stderr, which shortens long lines instead of refusing them.
 */
#include "language_services/transport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "json/json.h"

namespace ravel::language_services {
namespace {

// A descriptor whose reads yield exactly these bytes, then the end of input.
UniqueFd bytes_fd(std::string const& bytes) {
    // Reads and writes share one file offset, so after the write it must go back to the start or
    // the reader would see the end at once.
    UniqueFd fd(::memfd_create("frame", MFD_CLOEXEC));
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

// Rewinds first, as a write leaves the offset behind its last byte.
std::string read_all(int fd) {
    ::lseek(fd, 0, SEEK_SET);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// The outcome of reading one frame: the body's compact JSON or the error text.
std::string outcome_of(std::string const& bytes) {
    // The reader gets only the descriptor number, so fd keeps ownership and has to outlive it.
    UniqueFd fd = bytes_fd(bytes);
    FdReader reader(fd.get());
    auto frame = read_frame(reader);
    return frame ? dump_json(*frame) : frame.error().message();
}

TEST(LspTransport, ReadsFramesAndRefusesBadHeaders) {
    // The two quotes count towards the body, so this string is exactly 8388608 bytes, the largest
    // accepted. The case declaring 8388609 carries no body: the header alone must be refused.
    // Input ending among the headers reads as a closed stream, input ending inside the body as an
    // I/O failure.
    std::string const limit_body = "\"" + std::string(kMaxFrameBodyBytes - 2, 'a') + "\"";
    struct Case {
        std::string bytes;
        std::string outcome;
    } const cases[] = {
        {"Content-Length: 2\r\n\r\n{}", "{}"},
        {"content-length: 2\n\n{}", "{}"},
        {"CONTENT-LENGTH: +2\r\n\r\n{}", "{}"},
        {"Content-Type: application/vscode-jsonrpc\r\nContent-Length: 2\r\n\r\n{}", "{}"},
        {"Content-Length: 3\r\nContent-Type: x\r\n\r\n[1]", "[1]"},
        {"Content-Length: -2\r\n\r\n{}", "invalid LSP header: Content-Length: -2"},
        {"Content-Length: 12x\r\n\r\n", "invalid LSP header: Content-Length: 12x"},
        {"Content-Length:\r\n\r\n", "invalid LSP header: Content-Length:"},
        {"Content-Length: 99999999999999999999999\r\n\r\n", "invalid LSP header: Content-Length: 99999999999999999999999"},
        {"\r\n", "invalid LSP header: missing Content-Length"},
        {"Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", "invalid LSP header: duplicate Content-Length"},
        {"no colon here\r\n", "invalid LSP header: no colon here"},
        {"X-Bytes: \xff\xfe\r\nContent-Length: 2\r\n\r\n{}", "invalid LSP header: header is not ASCII/UTF-8"},
        {"Content-Length: 8388609\r\n\r\n", "LSP body exceeds 8388608 bytes"},
        {"", "language server stream closed"},
        {"Content-Length: 2\r\n", "language server stream closed"},
        {"Content-Length: 5\r\n\r\n{}", "language server I/O failed: failed to fill whole buffer"},
        {"Content-Length: 8388608\r\n\r\n" + limit_body, dump_json(Json(limit_body.substr(1, limit_body.size() - 2)))},
    };
    // The label is cut to 60 bytes because the last case holds more than 8 MiB.
    for (auto const& c : cases) EXPECT_EQ(outcome_of(c.bytes), c.outcome) << c.bytes.substr(0, 60);

    // An empty body is no JSON value.
    EXPECT_TRUE(outcome_of("Content-Length: 0\r\n\r\n").starts_with("language server sent invalid JSON: "));
}

TEST(LspTransport, BoundsTheHeaderBlockAtSixteenKiB) {
    auto block_of = [](std::size_t total) {
        std::string tail = "Content-Length: 2\r\n\r\n";
        std::string pad_line = "X-Pad: ";
        // The total covers the headers and the closing empty line but not the body. Tail, pad name
        // and the pad line's own ending take 21 + 7 + 2 bytes, so the padding is total - 30.
        std::size_t pad = total - tail.size() - pad_line.size() - 2;
        return pad_line + std::string(pad, 'p') + "\r\n" + tail + "{}";
    };
    // The limit is inclusive: a block of exactly that size passes, one byte more is refused.
    EXPECT_EQ(outcome_of(block_of(kMaxHeaderBlockBytes)), "{}");
    EXPECT_EQ(outcome_of(block_of(kMaxHeaderBlockBytes + 1)), "invalid LSP header: header block is too large");
    // A line without end is not read past the limit.
    EXPECT_EQ(outcome_of("X-Pad: " + std::string(100000, 'p')), "invalid LSP header: header block is too large");
}

TEST(LspTransport, ReadsFramesBackToBack) {
    // One reader serves all three reads. The first must stop after 7 body bytes, or the second
    // would not begin at its header.
    UniqueFd fd = bytes_fd("Content-Length: 7\r\n\r\n{\"a\":1}Content-Length: 1\r\n\r\n2\r\n");
    FdReader reader(fd.get());
    EXPECT_EQ(dump_json(*read_frame(reader)), "{\"a\":1}");
    EXPECT_EQ(dump_json(*read_frame(reader)), "2");
    // A stray empty line is an empty header block.
    EXPECT_EQ(read_frame(reader).error().message(), "invalid LSP header: missing Content-Length");
}

TEST(LspTransport, WritesOneFrameOrNothing) {
    UniqueFd fd(::memfd_create("out", MFD_CLOEXEC));
    Json value = Json::object();
    value["jsonrpc"] = "2.0";
    value["method"] = "exit";
    value["params"] = nullptr;
    ASSERT_TRUE(write_frame(fd.get(), value));
    // The length counts the compact body alone: 47 bytes, without the header or its empty line.
    EXPECT_EQ(read_all(fd.get()),
              "Content-Length: 47\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"exit\",\"params\":null}");

    UniqueFd big(::memfd_create("big", MFD_CLOEXEC));
    // The quotes bring this body to 8388610 bytes, two above the limit.
    auto refused = write_frame(big.get(), Json(std::string(kMaxFrameBodyBytes, 'x')));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "LSP body exceeds 8388608 bytes");
    // The size is checked before anything is sent; a header without its body would leave the other
    // side waiting.
    EXPECT_EQ(read_all(big.get()), "");
}

TEST(LspTransport, KeepsOnlyTheHeadOfLongStderrLines) {
    // Covers an overlong line, a CRLF ending and a last line without any ending.
    UniqueFd fd = bytes_fd(std::string(10000, 'e') + "\nshort\r\npartial");
    FdReader reader(fd.get());
    auto first = read_bounded_line(reader);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, std::string(kMaxStderrLineBytes, 'e'));
    // The rest of the long line must have been dropped up to its newline, or it would turn up
    // here.
    EXPECT_EQ(**read_bounded_line(reader), "short");
    EXPECT_EQ(**read_bounded_line(reader), "partial");
    // The end of input is a successful read holding no line, not an error.
    EXPECT_FALSE(*read_bounded_line(reader));
}

}  // namespace
}  // namespace ravel::language_services
