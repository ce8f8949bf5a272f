// SHA-256, for the digests of the merge notes: the helper links no crypto
// library, and the application compares these digests with its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ravel::hook {

/// A digest taken in pieces.
class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    /// The digest of everything given, in lower-case hexadecimal; the object
    /// is spent.
    std::string hex();

private:
    void block(unsigned char const* data);

    std::uint32_t state_[8];
    unsigned char buffer_[64];
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace ravel::hook
