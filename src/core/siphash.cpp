#include "core/siphash.h"

#include <bit>
#include <string>

#include <fmt/format.h>

namespace ravel {

namespace {

std::uint64_t load_le64(std::uint8_t const* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) {
    v3_ ^= m;
    // One round (the "1" of SipHash-1-3).
    v0_ += v1_; v1_ = std::rotl(v1_, 13); v1_ ^= v0_; v0_ = std::rotl(v0_, 32);
    v2_ += v3_; v3_ = std::rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = std::rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = std::rotl(v1_, 17); v1_ ^= v2_; v2_ = std::rotl(v2_, 32);
    v0_ ^= m;
}

void SipHasher13::write_byte(std::uint8_t byte) {
    tail_[tail_len_++] = byte;
    ++length_;
    if (tail_len_ == 8) {
        compress(load_le64(tail_.data()));
        tail_len_ = 0;
    }
}

void SipHasher13::write(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && tail_len_ != 0) write_byte(static_cast<std::uint8_t>(bytes[i++]));
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
    for (; i + 8 <= bytes.size(); i += 8) {
        compress(load_le64(data + i));
        length_ += 8;
    }
    for (; i < bytes.size(); ++i) write_byte(data[i]);
}

std::uint64_t SipHasher13::finish() const {
    std::uint64_t b = (length_ & 0xff) << 56;
    for (std::size_t i = 0; i < tail_len_; ++i) b |= static_cast<std::uint64_t>(tail_[i]) << (8 * i);
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    auto round = [&] {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    };
    v3 ^= b;
    round();
    v0 ^= b;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13_of_text(std::string_view text) {
    SipHasher13 h;
    h.write(text);
    h.write_byte(0xff);
    return h.finish();
}

std::string hex16(std::uint64_t value) { return fmt::format("{:016x}", value); }

}  // namespace ravel
