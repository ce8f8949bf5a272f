/*
 * Converts between bytes and Base64 text, three bytes to four characters at a time. Encoding and
 * decoding share one alphabet, from which the reverse table is computed at compile time.
 */
#include "settings/base64.h"

#include <array>

namespace ravel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet map to -1. That includes '=', so padding anywhere but the end of
// the text is refused by the ordinary lookup.
constexpr std::array<signed char, 256> make_table() {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return t;
}
constexpr auto kTable = make_table();

std::string encode(unsigned char const* data, std::size_t n) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    for (; i + 3 <= n; i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // A lone "M" fills 6 bits and then 2 bits padded with zeros: 19 and 16, giving "TQ==".
    if (n - i == 1) {
        unsigned v = data[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    return encode(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
}

std::string base64_encode(std::vector<unsigned char> const& bytes) { return encode(bytes.data(), bytes.size()); }

// Empty text decodes to an empty vector, not to nothing, so callers must tell the two results
// apart.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        if (last) {
            if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        }
        int vals[4] = {0, 0, 0, 0};
        // Padding positions are not looked up and stay 0. "A===" fails here, because at most two
        // characters count as padding.
        for (int k = 0; k < 4 - pad; ++k) {
            int v = kTable[static_cast<unsigned char>(text[i + k])];
            if (v < 0) return std::nullopt;
            vals[k] = v;
        }
        unsigned v = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
        out.push_back(static_cast<unsigned char>(v >> 16));
        if (pad == 2) {
            // "TQ==" gives 0x4D0000 and passes; "TR==" gives 0x4D1000 and is refused, so each byte
            // sequence has exactly one accepted spelling.
            if (v & 0xFFFF) return std::nullopt;  // non-canonical trailing bits
        } else {
            out.push_back(static_cast<unsigned char>(v >> 8));
            if (pad == 1) {
                if (v & 0xFF) return std::nullopt;
            } else {
                out.push_back(static_cast<unsigned char>(v));
            }
        }
    }
    return out;
}

}  // namespace ravel
