// Byte strings and fixed-size keys of the cryptographic primitives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel::crypto {

/// A growable byte string.
using Bytes = std::vector<std::uint8_t>;
/// A 32-byte key, public key or digest.
using Key32 = std::array<std::uint8_t, 32>;
/// A 64-byte signature.
using Signature64 = std::array<std::uint8_t, 64>;
/// A read-only view of bytes.
using ByteView = std::span<std::uint8_t const>;

/// The bytes of a text, as a view.
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

/// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size);
template <class C>
void wipe(C& container) {
    wipe(container.data(), container.size() * sizeof(*container.data()));
}

/// A value that is overwritten with zeros when it leaves scope.
template <class T>
struct Wiped {
    T value{};
    Wiped() = default;
    explicit Wiped(T v) : value(std::move(v)) {}
    Wiped(Wiped const&) = delete;
    Wiped& operator=(Wiped const&) = delete;
    ~Wiped() { wipe(value); }
};

/// n bytes from the operating system's secure random source.
Bytes secure_random(std::size_t n);
/// Fills out with secure random bytes.
void secure_random_fill(std::span<std::uint8_t> out);

}  // namespace ravel::crypto
