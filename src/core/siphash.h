// SipHash-1-3 with a 64-bit result: the stable short hash of build
// signatures and of the dev-server session ids.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ravel {

/// An incremental SipHash-1-3 state under a 128-bit key (all zero by default).
class SipHasher13 {
public:
    explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
    void write(std::string_view bytes);
    void write_byte(std::uint8_t byte);
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t m);
    std::uint64_t v0_, v1_, v2_, v3_;
    std::array<std::uint8_t, 8> tail_{};
    std::size_t tail_len_ = 0;
    std::uint64_t length_ = 0;
};

/// SipHash-1-3 under the all-zero key of a text followed by one 0xFF byte
/// (the way a string is fed to a standard hasher).
std::uint64_t siphash13_of_text(std::string_view text);

/// The hash as 16 lower-case hexadecimal digits.
std::string hex16(std::uint64_t value);

}  // namespace ravel
