/*
 * Provides the text, number, hash and encryption primitives that task-sync messages are built
 * from. A sealed frame is nonce, ciphertext and tag in one buffer, written as unpadded base64url;
 * opening decodes it strictly, checks its size, and then authenticates and decrypts it. Size
 * limits apply to the decoded bytes and depend on the frame kind. Errors are returned as whole
 * sentences, and no state is shared between calls.
 */
#include "task_sync/codec.h"

#include <array>

#include <fmt/format.h>

#include "core/uuid_text.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "json/json.h"
#include "task_sync/canonical_json.h"

namespace ravel::task_sync {

namespace {

// The position of a character is its six-bit value, so this table and base64url_value must change
// together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Snapshot frames share the standard limit; only key envelopes have a smaller one.
std::size_t frame_limit(FrameKind kind) {
    return kind == FrameKind::KeyEnvelope ? kKeyEnvelopeFrameLimit : kStandardFrameLimit;
}

Outcome<void> check_frame_bounds(std::size_t size, FrameKind kind) {
    // The overhead is a 24-byte nonce plus a 16-byte tag, so a frame around an empty plaintext has
    // exactly 40 bytes and passes.
    if (size < kFrameOverhead) return std::unexpected(std::string("Task-sync ciphertext frame is too short."));
    if (size > frame_limit(kind))
        return std::unexpected(std::string("Task-sync ciphertext frame exceeds its protocol limit."));
    return {};
}

}  // namespace

// Gives 196,608 - 40 = 196,568 bytes for standard and snapshot frames, and 3,072 - 40 = 3,032 for
// key envelopes.
std::size_t plaintext_limit(FrameKind kind) { return frame_limit(kind) - kFrameOverhead; }

std::string encode_base64url(ByteView bytes) {
    std::string out;
    // Rounds 4n/3 up, the exact unpadded length: 32 bytes give (128 + 2) / 3 = 43 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One leftover byte gives two characters and two give three, with the unused low bits zero.
    // The byte 0xff becomes "_w".
    if (rest == 1) {
        std::uint32_t n = bytes[i] << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
    }
    return out;
}

Outcome<Bytes> decode_canonical_base64url(std::string_view text, std::string_view field) {
    auto refuse = [&] { return std::unexpected(fmt::format("Task-sync {} is not canonical base64url.", field)); };
    // No byte count encodes to a length of 1 modulo 4. Empty text is refused too, although the
    // encoder writes it for empty input.
    if (text.empty() || text.size() % 4 == 1) return refuse();
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = base64url_value(c);
        if (v < 0) return refuse();
        // Bits already written out move up and finally fall off the unsigned buffer. At most 12
        // low bits are still needed at this point, so that loses nothing.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
        }
    }
    // Spare bits of the last character must be zero; then the text is the
    // one the encoder writes for these bytes.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return refuse();
    if (encode_base64url(out) != text) return refuse();
    return out;
}

Outcome<Key32> decode_32_bytes(std::string_view text, std::string_view field) {
    auto bytes = decode_canonical_base64url(text, field);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->size() != 32) return std::unexpected(fmt::format("Task-sync {} must be exactly 32 bytes.", field));
    Key32 out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    // Clears the heap copy before it is freed, since the 32 bytes may be a key.
    crypto::wipe(*bytes);
    return out;
}

Outcome<void> validate_positive_uint53(std::uint64_t value, std::string_view field) {
    // Subtracting first covers both ends in one comparison: 0 wraps to the largest 64-bit value
    // and fails, 2^53 - 1 passes, and 2^53 fails.
    if (value - 1 < kMaxUint53) return {};
    return std::unexpected(fmt::format("Task-sync {} is outside the uint53 range.", field));
}

bool is_canonical_uuid(std::string_view text) {
    auto parsed = canonical_uuid(text);
    // The text must equal its own canonical form. This also has to come before the read of index
    // 14, the version digit that opens the third group. Version 0, as in the nil UUID, is refused.
    if (!parsed || *parsed != text) return false;
    char version = text[14];
    return version >= '1' && version <= '8';
}

Outcome<void> validate_canonical_uuid(std::string_view text) {
    if (is_canonical_uuid(text)) return {};
    return std::unexpected(std::string("Task-sync identifiers must be canonical lowercase UUIDs."));
}

std::string sha256_text(std::string_view text) {
    auto digest = crypto::sha256(crypto::as_bytes(text));
    return encode_base64url(digest);
}

Key32 hmac_sha256(Key32 const& key, ByteView data) { return crypto::hmac_sha256(key, data); }

// HKDF in its shortest form: extract with the salt as HMAC key, then one expand step over info and
// the counter byte 0x01. One block is enough because the output is exactly one SHA-256 digest
// long.
Key32 hkdf_sha256_32(Key32 const& input_key, Key32 const& salt, ByteView info) {
    Key32 prk = crypto::hmac_sha256(salt, input_key);
    Bytes block(info.begin(), info.end());
    block.push_back(0x01);
    Key32 out = crypto::hmac_sha256(prk, block);
    crypto::wipe(prk);
    crypto::wipe(block);
    return out;
}

// The caller must supply a nonce not yet used with this key; seal_frame_kind draws a random one
// instead.
Outcome<std::string> seal_frame_with_nonce_kind(Key32 const& key, std::span<std::uint8_t const, 24> nonce,
                                                ByteView additional_data, ByteView plaintext, FrameKind kind) {
    if (plaintext.size() > plaintext_limit(kind))
        return std::unexpected(std::string("Task-sync plaintext exceeds its protocol frame limit."));
    crypto::Wiped<Key32> key_copy(key);
    Bytes frame(crypto::kXChaChaNonceBytes + plaintext.size() + crypto::kXChaChaTagBytes);
    std::copy(nonce.begin(), nonce.end(), frame.begin());
    if (!crypto::xchacha20poly1305_seal(key_copy.value, nonce, additional_data, plaintext,
                                        std::span(frame).subspan(crypto::kXChaChaNonceBytes)))
        return std::unexpected(std::string("Task-sync encryption failed."));
    // Holds the finished frame to the same bounds open_frame_kind applies, so the two sides stay
    // in step if the overhead constants change.
    if (auto bounds = check_frame_bounds(frame.size(), kind); !bounds) return std::unexpected(bounds.error());
    return encode_base64url(frame);
}

Outcome<std::string> seal_frame_kind(Key32 const& key, ByteView additional_data, ByteView plaintext,
                                     FrameKind kind) {
    std::array<std::uint8_t, 24> nonce{};
    crypto::secure_random_fill(nonce);
    return seal_frame_with_nonce_kind(key, nonce, additional_data, plaintext, kind);
}

// Needs no key, so it shows that the encoding and size are acceptable but nothing about
// authenticity.
Outcome<void> validate_frame_encoding(std::string_view frame, FrameKind kind) {
    auto bytes = decode_canonical_base64url(frame, "ciphertext frame");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return check_frame_bounds(bytes->size(), kind);
}

Outcome<Bytes> open_frame_kind(Key32 const& key, ByteView additional_data, std::string_view frame, FrameKind kind) {
    auto bytes = decode_canonical_base64url(frame, "ciphertext frame");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Must precede first<24>() below, which requires at least 24 bytes.
    if (auto bounds = check_frame_bounds(bytes->size(), kind); !bounds) return std::unexpected(bounds.error());
    crypto::Wiped<Key32> key_copy(key);
    std::span<std::uint8_t const> all(*bytes);
    auto opened = crypto::xchacha20poly1305_open(key_copy.value, all.first<24>(), additional_data,
                                                 all.subspan(crypto::kXChaChaNonceBytes));
    // A wrong key, different additional data and altered bytes all end here and cannot be told
    // apart.
    if (!opened) return std::unexpected(std::string("Task-sync ciphertext authentication failed."));
    return std::move(*opened);
}

Outcome<std::string> canonical_object(CanonicalMap const& members) {
    Json object = Json::object();
    for (auto const& [key, value] : members) object[key] = value;
    auto text = canonicalize(object);
    if (!text) return std::unexpected(std::string("Could not canonicalize task-sync key-envelope header."));
    return std::move(*text);
}

Json value_string(std::string_view text) { return Json(std::string(text)); }

}  // namespace ravel::task_sync
