#include "task_sync/codec.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "core/uuid_text.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "json/json.h"
#include "task_sync/canonical_json.h"

namespace ravel::task_sync {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// The 6-bit value of each character; 0x100 marks a character outside the
// URL-safe alphabet.
std::array<std::uint32_t, 256> const& base64url_table() {
    static std::array<std::uint32_t, 256> const table = [] {
        std::array<std::uint32_t, 256> t{};
        t.fill(0x100);
        for (int c = 0; c < 256; ++c)
            if (int v = base64url_value(static_cast<char>(c)); v >= 0) t[static_cast<std::size_t>(c)] = static_cast<std::uint32_t>(v);
        return t;
    }();
    return table;
}

#if defined(__x86_64__)
// Sixteen characters to twelve bytes at a time with SSSE3; false (nothing
// trusted) when a character is outside the alphabet, which the scalar loop
// then reports. in and out advance by what was decoded; out must have four
// bytes of room beyond each twelve written.
__attribute__((target("ssse3"))) bool decode_base64url_ssse3(unsigned char const*& in, std::size_t quads,
                                                            std::uint8_t*& out) {
    auto range = [](__m128i x, char lo, char hi) {
        return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                             _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    __m128i const pack_pairs = _mm_set1_epi32(0x01400140);
    __m128i const pack_quads = _mm_set1_epi32(0x00011000);
    __m128i const order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    // Four quads per step while at least two more follow: the 16-byte store
    // then stays inside the output.
    while (quads >= 6) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in));
        __m128i upper = range(x, 'A', 'Z'), lower = range(x, 'a', 'z'), digit = range(x, '0', '9');
        __m128i dash = _mm_cmpeq_epi8(x, _mm_set1_epi8('-')), under = _mm_cmpeq_epi8(x, _mm_set1_epi8('_'));
        __m128i valid = _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(dash, under)));
        if (_mm_movemask_epi8(valid) != 0xFFFF) return false;
        __m128i shift = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(upper, _mm_set1_epi8(-65)), _mm_and_si128(lower, _mm_set1_epi8(-71))),
            _mm_or_si128(_mm_and_si128(digit, _mm_set1_epi8(4)),
                         _mm_or_si128(_mm_and_si128(dash, _mm_set1_epi8(17)), _mm_and_si128(under, _mm_set1_epi8(-32)))));
        __m128i values = _mm_add_epi8(x, shift);
        __m128i pairs = _mm_maddubs_epi16(values, pack_pairs);
        __m128i packed = _mm_madd_epi16(pairs, pack_quads);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(packed, order));
        in += 16;
        out += 12;
        quads -= 4;
    }
    return true;
}
#endif

std::size_t frame_limit(FrameKind kind) {
    return kind == FrameKind::KeyEnvelope ? kKeyEnvelopeFrameLimit : kStandardFrameLimit;
}

Outcome<void> check_frame_bounds(std::size_t size, FrameKind kind) {
    if (size < kFrameOverhead) return std::unexpected(std::string("Task-sync ciphertext frame is too short."));
    if (size > frame_limit(kind))
        return std::unexpected(std::string("Task-sync ciphertext frame exceeds its protocol limit."));
    return {};
}

}  // namespace

std::size_t plaintext_limit(FrameKind kind) { return frame_limit(kind) - kFrameOverhead; }

std::string encode_base64url(ByteView bytes) {
    std::size_t const whole = bytes.size() / 3;
    std::size_t const rest = bytes.size() % 3;
    std::string out(whole * 4 + (rest == 0 ? 0 : rest + 1), '\0');
    char* o = out.data();
    std::uint8_t const* in = bytes.data();
    for (std::size_t q = 0; q < whole; ++q, in += 3, o += 4) {
        std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = kAlphabet[(n >> 6) & 63];
        o[3] = kAlphabet[n & 63];
    }
    if (rest == 1) {
        std::uint32_t n = std::uint32_t{in[0]} << 16;
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = kAlphabet[(n >> 6) & 63];
    }
    return out;
}

Outcome<Bytes> decode_canonical_base64url(std::string_view text, std::string_view field) {
    auto refuse = [&] { return std::unexpected(fmt::format("Task-sync {} is not canonical base64url.", field)); };
    if (text.empty() || text.size() % 4 == 1) return refuse();
    auto const& table = base64url_table();
    Bytes out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
    auto const* in = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t const whole = text.size() / 4;
    std::uint8_t* o = out.data();
    std::uint32_t invalid = 0;
    std::size_t q = 0;
#if defined(__x86_64__)
    if (whole >= 6 && __builtin_cpu_supports("ssse3")) {
        auto const* start = in;
        // What it decoded stays; a block it refused is judged by the loop below.
        (void)decode_base64url_ssse3(in, whole, o);
        q = static_cast<std::size_t>(in - start) / 4;
    }
#endif
    for (; q < whole; ++q, in += 4, o += 3) {
        std::uint32_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
        invalid |= a | b | c | d;
        std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<std::uint8_t>(n >> 16);
        o[1] = static_cast<std::uint8_t>(n >> 8);
        o[2] = static_cast<std::uint8_t>(n);
    }
    std::size_t const rest = text.size() % 4;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < rest; ++i) {
        std::uint32_t v = table[in[i]];
        invalid |= v;
        n = (n << 6) | v;
    }
    if (invalid & 0x100) return refuse();
    // The spare bits of the last character must be zero: then this text is
    // the one the encoder writes for these bytes, and no other text is.
    if (rest == 2) {
        if (n & 0x0F) return refuse();
        o[0] = static_cast<std::uint8_t>(n >> 4);
    } else if (rest == 3) {
        if (n & 0x03) return refuse();
        o[0] = static_cast<std::uint8_t>(n >> 10);
        o[1] = static_cast<std::uint8_t>(n >> 2);
    }
    return out;
}

Outcome<Key32> decode_32_bytes(std::string_view text, std::string_view field) {
    auto bytes = decode_canonical_base64url(text, field);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->size() != 32) return std::unexpected(fmt::format("Task-sync {} must be exactly 32 bytes.", field));
    Key32 out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    crypto::wipe(*bytes);
    return out;
}

Outcome<void> validate_positive_uint53(std::uint64_t value, std::string_view field) {
    if (value - 1 < kMaxUint53) return {};
    return std::unexpected(fmt::format("Task-sync {} is outside the uint53 range.", field));
}

bool is_canonical_uuid(std::string_view text) {
    auto parsed = canonical_uuid(text);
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

Key32 hkdf_sha256_32(Key32 const& input_key, Key32 const& salt, ByteView info) {
    Key32 prk = crypto::hmac_sha256(salt, input_key);
    Bytes block(info.begin(), info.end());
    block.push_back(0x01);
    Key32 out = crypto::hmac_sha256(prk, block);
    crypto::wipe(prk);
    crypto::wipe(block);
    return out;
}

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
    if (auto bounds = check_frame_bounds(frame.size(), kind); !bounds) return std::unexpected(bounds.error());
    return encode_base64url(frame);
}

Outcome<std::string> seal_frame_kind(Key32 const& key, ByteView additional_data, ByteView plaintext,
                                     FrameKind kind) {
    std::array<std::uint8_t, 24> nonce{};
    crypto::secure_random_fill(nonce);
    return seal_frame_with_nonce_kind(key, nonce, additional_data, plaintext, kind);
}

Outcome<void> validate_frame_encoding(std::string_view frame, FrameKind kind) {
    auto bytes = decode_canonical_base64url(frame, "ciphertext frame");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return check_frame_bounds(bytes->size(), kind);
}

Outcome<Bytes> open_frame_kind(Key32 const& key, ByteView additional_data, std::string_view frame, FrameKind kind) {
    // The nonce is the first 32 characters (whole quads), so the nonce and
    // the rest decode apart, and the rest is opened in its own buffer.
    constexpr std::size_t kNonceChars = crypto::kXChaChaNonceBytes / 3 * 4;
    if (frame.size() <= kNonceChars) {
        auto bytes = decode_canonical_base64url(frame, "ciphertext frame");
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return std::unexpected(check_frame_bounds(bytes->size(), kind).error());
    }
    auto nonce = decode_canonical_base64url(frame.substr(0, kNonceChars), "ciphertext frame");
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    auto sealed = decode_canonical_base64url(frame.substr(kNonceChars), "ciphertext frame");
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (auto bounds = check_frame_bounds(nonce->size() + sealed->size(), kind); !bounds)
        return std::unexpected(bounds.error());
    crypto::Wiped<Key32> key_copy(key);
    if (!crypto::xchacha20poly1305_open_in_place(key_copy.value, std::span(*nonce).first<24>(), additional_data,
                                                 *sealed))
        return std::unexpected(std::string("Task-sync ciphertext authentication failed."));
    sealed->resize(sealed->size() - crypto::kXChaChaTagBytes);
    return std::move(*sealed);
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
