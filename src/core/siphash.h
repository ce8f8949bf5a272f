// SipHash with chosen compression and finalisation rounds (SipHash-1-3 and
// SipHash-2-4 are the usual choices), over one byte string.
#pragma once

#include <cstdint>
#include <string_view>

namespace ravel {

/// SipHash-c-d of data under the 128-bit key (k0, k1).
std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

}  // namespace ravel
