// The building blocks of every task-sync v2 message: canonical base64url,
// 32-byte fields, uint53 counters, canonical identifiers, text digests,
// HKDF and XChaCha20-Poly1305 ciphertext frames with their size limits.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "json/json_fwd.h"

namespace ravel::task_sync {

using crypto::ByteView;
using crypto::Bytes;
using crypto::Key32;

/// A value or the complete sentence that says why there is none.
template <class T>
using Outcome = std::expected<T, std::string>;

inline constexpr std::uint64_t kMaxUint53 = 9'007'199'254'740'991ULL;

/// What a frame carries; it selects the size limit and is never written.
enum class FrameKind { Standard, Snapshot, KeyEnvelope };

inline constexpr std::size_t kFrameOverhead = 40;
inline constexpr std::size_t kStandardFrameLimit = 196'608;
inline constexpr std::size_t kKeyEnvelopeFrameLimit = 3'072;
/// The largest plaintext a frame of the kind holds.
std::size_t plaintext_limit(FrameKind kind);

/// Unpadded base64url (RFC 4648 section 5).
std::string encode_base64url(ByteView bytes);

Outcome<Bytes> decode_canonical_base64url(std::string_view text, std::string_view field);
Outcome<Key32> decode_32_bytes(std::string_view text, std::string_view field);
Outcome<void> validate_positive_uint53(std::uint64_t value, std::string_view field);
Outcome<void> validate_canonical_uuid(std::string_view text);
/// True when the text is a canonical identifier.
bool is_canonical_uuid(std::string_view text);

/// SHA-256 of the text's bytes as canonical base64url (43 characters).
std::string sha256_text(std::string_view text);
Key32 hmac_sha256(Key32 const& key, ByteView data);
Key32 hkdf_sha256_32(Key32 const& input_key, Key32 const& salt, ByteView info);

Outcome<std::string> seal_frame_kind(Key32 const& key, ByteView additional_data, ByteView plaintext,
                                     FrameKind kind);
Outcome<std::string> seal_frame_with_nonce_kind(Key32 const& key, std::span<std::uint8_t const, 24> nonce,
                                                ByteView additional_data, ByteView plaintext, FrameKind kind);
Outcome<Bytes> open_frame_kind(Key32 const& key, ByteView additional_data, std::string_view frame,
                               FrameKind kind);
Outcome<void> validate_frame_encoding(std::string_view frame, FrameKind kind);

/// A flat object of text keys (held in byte order) written as compact JSON.
using CanonicalMap = std::map<std::string, Json>;
Outcome<std::string> canonical_object(CanonicalMap const& members);
/// A JSON string value holding a copy of the text.
Json value_string(std::string_view text);

}  // namespace ravel::task_sync
