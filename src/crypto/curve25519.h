// Ed25519 signatures (RFC 8032) and X25519 key agreement (RFC 7748).
#pragma once

#include <optional>

#include "crypto/bytes.h"

namespace ravel::crypto {

/// The Ed25519 public key of a 32-byte seed.
std::optional<Key32> ed25519_public_key(Key32 const& seed);

/// The Ed25519 signature of message under the key of seed.
std::optional<Signature64> ed25519_sign(Key32 const& seed, ByteView message);

/// Plain RFC 8032 verification (no stricter check of weak public keys).
bool ed25519_verify(Key32 const& public_key, ByteView message, Signature64 const& signature);

/// True when the 32 bytes are a valid compressed Edwards point: y below the
/// field prime and an x that solves the curve equation for the sign bit.
bool is_valid_ed25519_point(Key32 const& encoded);

/// The X25519 public key of a 32-byte secret.
std::optional<Key32> x25519_public_key(Key32 const& secret);

/// The X25519 shared secret of secret and peer_public; none when the
/// agreement fails (for example an all-zero result from a low-order point).
std::optional<Key32> x25519(Key32 const& secret, Key32 const& peer_public);

}  // namespace ravel::crypto
