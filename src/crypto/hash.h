// SHA-256, HMAC-SHA-256 and HKDF-SHA-256 (RFC 5869).
#pragma once

#include "crypto/bytes.h"

namespace ravel::crypto {

/// SHA-256 of the bytes.
Key32 sha256(ByteView data);

/// HMAC-SHA-256 (RFC 2104) of data under key.
Key32 hmac_sha256(ByteView key, ByteView data);

/// HKDF-SHA-256 (RFC 5869): extract with salt, expand to length bytes
/// (at most 8,160).
Bytes hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::size_t length);

}  // namespace ravel::crypto
