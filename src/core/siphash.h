// SipHash with chosen compression and finalisation rounds (SipHash-1-3 and
// SipHash-2-4 are the usual choices), over one byte string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ravel {

/// SipHash-c-d of data under the 128-bit key (k0, k1).
std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

/// SipHash-1-3 under the all-zero key of a text followed by one 0xFF byte
/// (the way a string is fed to a standard hasher): build signatures and
/// dev-server session ids.
std::uint64_t siphash13_of_text(std::string_view text);

/// The hash as 16 lower-case hexadecimal digits.
std::string hex16(std::uint64_t value);

}  // namespace ravel
