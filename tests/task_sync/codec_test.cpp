/*
 * Checks the codec layer that the other task-sync tests build on: strict base64url, range and UUID
 * checks, hashing, key derivation and sealed frames. A frame is base64url text that takes 40 bytes
 * more than its plaintext, 24 of them for the nonce. Opening one can fail on encoding, on size or
 * on authentication, and fixed error strings tell these apart. Field errors include the label that
 * the caller passes in.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "task_sync/codec.h"

namespace ravel::task_sync {
namespace {

Key32 key_of(std::uint8_t fill) {
    Key32 k{};
    k.fill(fill);
    return k;
}

TEST(TaskSyncCodec, CanonicalBase64url) {
    struct Case {
        std::string text;
        bool ok;
    };
    std::string zeros(43, 'A');
    // Spare bits must be zero. "AAE" has 18 bits for 2 bytes, and the last two bits of 'E'
    // (000100) are clear. 43 characters have 258 bits for 32 bytes, so a final 'B' (000001) fails.
    // Five characters leave 6 bits over, too few for a byte.
    Case const cases[] = {
        {"", false},
        {zeros, true},
        {zeros.substr(0, 42) + "B", false},  // spare bit set
        {"AAAA=", false},
        {"AA+A", false},
        {"AA/A", false},
        {"AA A", false},
        {"A", false},      // a single character after the groups
        {"AAAAA", false},
        {"AAE", true},
        {"_-8", true},
        {"\xc3\xa9", false},
    };
    for (auto const& c : cases) {
        auto r = decode_canonical_base64url(c.text, "asset id");
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (!c.ok) { EXPECT_EQ(r.error(), "Task-sync asset id is not canonical base64url."); }
    }
    // The first twelve bits, 111110 and 111111, give '-' and '_', the two characters that differ
    // from plain base64. Four bytes make six characters, with no padding.
    Bytes bytes = {0xfb, 0xff, 0x00, 0x10};
    auto text = encode_base64url(bytes);
    EXPECT_EQ(text, "-_8AEA");
    EXPECT_EQ(*decode_canonical_base64url(text, "x"), bytes);
}

TEST(TaskSyncCodec, ThirtyTwoByteFields) {
    EXPECT_TRUE(decode_32_bytes(std::string(43, 'A'), "asset id"));
    // Length and encoding are told apart: 44 characters are canonical but hold 33 bytes, "AAE"
    // holds 2, and "A=" is refused for its encoding although its length is wrong too.
    EXPECT_EQ(decode_32_bytes(std::string(44, 'A'), "asset id").error(), "Task-sync asset id must be exactly 32 bytes.");
    EXPECT_EQ(decode_32_bytes("AAE", "epoch key").error(), "Task-sync epoch key must be exactly 32 bytes.");
    EXPECT_EQ(decode_32_bytes("A=", "epoch key").error(), "Task-sync epoch key is not canonical base64url.");
}

TEST(TaskSyncCodec, Uint53Range) {
    EXPECT_EQ(validate_positive_uint53(0, "key epoch").error(), "Task-sync key epoch is outside the uint53 range.");
    EXPECT_TRUE(validate_positive_uint53(1, "key epoch"));
    EXPECT_TRUE(validate_positive_uint53(kMaxUint53, "key epoch"));
    EXPECT_FALSE(validate_positive_uint53(kMaxUint53 + 1, "key epoch"));
    EXPECT_FALSE(validate_positive_uint53(UINT64_MAX, "key epoch"));
}

TEST(TaskSyncCodec, CanonicalIdentifiers) {
    struct Case {
        char const* text;
        bool ok;
    };
    // The first digit of the third group is the version: 4 and 8 pass, 9 and f fail. Braces, the
    // urn prefix, uppercase and missing hyphens are refused, so an id has one spelling and can be
    // compared as text.
    Case const cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0f8fad5b-d9cb-469f-0165-70867728950e", true},  // variant bits are not examined
        {"0f8fad5b-d9cb-869f-a165-70867728950e", true},  // version 8
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"0f8fad5bd9cb469fa16570867728950e", false},
        {"00000000-0000-0000-0000-000000000000", false},
        {"0f8fad5b-d9cb-969f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-f69f-a165-70867728950e", false},
        {"", false},
    };
    for (auto const& c : cases) {
        auto r = validate_canonical_uuid(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (!c.ok) { EXPECT_EQ(r.error(), "Task-sync identifiers must be canonical lowercase UUIDs."); }
    }
}

// The 32-byte digest comes out as 43 unpadded base64url characters, the same form as an asset id.
TEST(TaskSyncCodec, TextDigest) { EXPECT_EQ(sha256_text("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"); }

TEST(TaskSyncCodec, HkdfIsOneExpandBlock) {
    // RFC 5869 with L = 32: T(1) = HMAC(PRK, info || 0x01).
    Key32 ikm = key_of(1), salt = key_of(2);
    auto info = crypto::as_bytes("info");
    // Extract step: the salt is the HMAC key and the input key is the message.
    Key32 prk = hmac_sha256(salt, ikm);
    Bytes block(info.begin(), info.end());
    // The counter byte goes after info. 32 bytes of output are one SHA-256 block, so the counter
    // stops at 1.
    block.push_back(1);
    EXPECT_EQ(hkdf_sha256_32(ikm, salt, info), hmac_sha256(prk, block));
}

TEST(TaskSyncCodec, FramesRoundTripAndAuthenticate) {
    Key32 key = key_of(7);
    auto aad = crypto::as_bytes("aad");
    auto a = seal_frame_kind(key, aad, crypto::as_bytes("hello"), FrameKind::Standard);
    auto b = seal_frame_kind(key, aad, crypto::as_bytes("hello"), FrameKind::Standard);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // fresh nonces
    for (auto const* frame : {&*a, &*b}) {
        auto opened = open_frame_kind(key, aad, *frame, FrameKind::Standard);
        ASSERT_TRUE(opened);
        EXPECT_EQ(std::string(opened->begin(), opened->end()), "hello");
    }
    EXPECT_EQ(open_frame_kind(key, crypto::as_bytes("other"), *a, FrameKind::Standard).error(),
              "Task-sync ciphertext authentication failed.");
    EXPECT_EQ(open_frame_kind(key_of(8), aad, *a, FrameKind::Standard).error(),
              "Task-sync ciphertext authentication failed.");
    // The padding sign is caught by the encoding check, so the error is not the authentication
    // one.
    EXPECT_EQ(open_frame_kind(key, aad, *a + "=", FrameKind::Standard).error(),
              "Task-sync ciphertext frame is not canonical base64url.");
}

TEST(TaskSyncCodec, FrameLimitsByKind) {
    Key32 key = key_of(3);
    std::array<std::uint8_t, 24> nonce{};
    // The empty plaintext makes a 40-byte, 54-character frame.
    auto empty = seal_frame_with_nonce_kind(key, nonce, {}, {}, FrameKind::Standard);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 54u);
    EXPECT_TRUE(open_frame_kind(key, {}, *empty, FrameKind::Standard)->empty());
    EXPECT_EQ(open_frame_kind(key, {}, encode_base64url(Bytes(39)), FrameKind::Standard).error(),
              "Task-sync ciphertext frame is too short.");

    Bytes envelope_max(3032, 'x');
    auto sealed = seal_frame_with_nonce_kind(key, nonce, {}, envelope_max, FrameKind::KeyEnvelope);
    ASSERT_TRUE(sealed);
    // 3032 bytes plus 40 of overhead are 3072, and 3072 / 3 * 4 is 4096 characters.
    EXPECT_EQ(sealed->size(), 4096u);
    Bytes over(3033, 'x');
    EXPECT_EQ(seal_frame_kind(key, {}, over, FrameKind::KeyEnvelope).error(),
              "Task-sync plaintext exceeds its protocol frame limit.");
    // Sealing under the larger kind gives a frame of 3073 bytes, or 4098 characters, which shows
    // that opening applies the envelope limit by itself.
    auto bigger = seal_frame_kind(key, {}, over, FrameKind::Standard);
    ASSERT_TRUE(bigger);
    EXPECT_EQ(open_frame_kind(key, {}, *bigger, FrameKind::KeyEnvelope).error(),
              "Task-sync ciphertext frame exceeds its protocol limit.");
    EXPECT_TRUE(validate_frame_encoding(*bigger, FrameKind::Standard));
    EXPECT_FALSE(validate_frame_encoding(*bigger, FrameKind::KeyEnvelope));

    // 196568 + 40 is 196608 bytes, or 262144 characters. One byte more is refused for a snapshot
    // too.
    EXPECT_TRUE(seal_frame_kind(key, {}, Bytes(196568), FrameKind::Standard));
    EXPECT_FALSE(seal_frame_kind(key, {}, Bytes(196569), FrameKind::Snapshot));
}

TEST(TaskSyncCodec, CanonicalObject) {
    CanonicalMap m;
    m["v"] = Json(std::uint64_t{1});
    m["kind"] = value_string("key-envelope");
    m["a\"b"] = value_string("x");
    EXPECT_EQ(*canonical_object(m), R"({"a\"b":"x","kind":"key-envelope","v":1})");
    m["n"] = Json(-1);
    // -1 is outside the canonical form, and one bad value fails the whole map.
    EXPECT_EQ(canonical_object(m).error(), "Could not canonicalize task-sync key-envelope header.");
}

}  // namespace
}  // namespace ravel::task_sync
