// XChaCha20-Poly1305 (the IETF AEAD with a 24-byte nonce).
#pragma once

#include <optional>

#include "crypto/bytes.h"

namespace ravel::crypto {

inline constexpr std::size_t kXChaChaNonceBytes = 24;
inline constexpr std::size_t kXChaChaTagBytes = 16;

/// Encrypts plaintext into out, which must hold plaintext.size() + 16 bytes
/// (ciphertext then tag). False when the cipher fails.
bool xchacha20poly1305_seal(Key32 const& key, std::span<std::uint8_t const, 24> nonce,
                            ByteView additional_data, ByteView plaintext,
                            std::span<std::uint8_t> out);

/// Authenticates and decrypts ciphertext with its tag; none when it does not
/// authenticate.
std::optional<Bytes> xchacha20poly1305_open(Key32 const& key, std::span<std::uint8_t const, 24> nonce,
                                            ByteView additional_data, ByteView ciphertext_and_tag);

}  // namespace ravel::crypto
