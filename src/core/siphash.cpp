/*
 * Computes a keyed 64-bit hash: the key is mixed into four state words, the input is absorbed in
 * eight-byte blocks, and the state is folded into one value after the closing rounds. The round
 * counts come from the caller.
 */
#include "core/siphash.h"

#include <bit>
#include <cstring>

namespace ravel {

namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void compress(std::uint64_t m, int rounds) {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i) round();
        v0 ^= m;
    }
};

std::uint64_t load_le64(unsigned char const* p) {
    std::uint64_t v = 0;
    // Reading from p[7] down leaves p[0] in the lowest byte on any host.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    auto const* bytes = reinterpret_cast<unsigned char const*>(data.data());
    std::size_t const n = data.size();
    std::size_t const whole = n - n % 8;
    for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(bytes + i), c_rounds);
    // The closing block carries the length modulo 256 in its top byte and the 0 to 7 left-over
    // bytes below: 11 bytes give one whole block, then three bytes at bits 0 to 23 and 11 at bit
    // 56.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t i = 0; i < n % 8; ++i) last |= static_cast<std::uint64_t>(bytes[whole + i]) << (8 * i);
    s.compress(last, c_rounds);
    s.v2 ^= 0xff;
    for (int i = 0; i < d_rounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13_of_text(std::string_view text) {
    std::string data(text);
    data.push_back('\xff');
    return siphash(data, 0, 0, 1, 3);
}

std::string hex16(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Fills from the right, so 0x1f gives fourteen zeros and then "1f".
    for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 0xf];
    return out;
}

}  // namespace ravel
