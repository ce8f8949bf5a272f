#include "core/utf8_stream.h"

#include "core/text.h"

namespace ravel {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Where the bytes that a later byte may still complete begin. Every byte that
// does not continue a sequence starts a unit of the decoding of the whole
// stream, so cutting right before one never changes the text.
std::size_t settled_end(std::string_view bytes) {
    std::size_t const n = bytes.size();
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        auto const c = static_cast<unsigned char>(bytes[n - back]);
        if (is_continuation(c)) continue;
        return utf8_lead_length(c) > back ? n - back : n;
    }
    return n;
}

}  // namespace

void Utf8LossyStream::feed(std::string_view bytes, std::string& out) {
    std::string joined;
    if (!held_.empty()) {
        joined = std::move(held_);
        joined.append(bytes);
        bytes = joined;
    }
    std::size_t const end = settled_end(bytes);
    std::string_view const settled = bytes.substr(0, end);
    if (is_valid_utf8(settled)) out += settled;
    else out += utf8_lossy(settled);
    held_.assign(bytes.substr(end));
}

void Utf8LossyStream::finish(std::string& out) {
    out += utf8_lossy(held_);
    held_.clear();
}

}  // namespace ravel
