/*
 * Holds the key derivation, key agreement, signature, authenticated encryption and hash functions
 * to known answers. Inputs and expected outputs are written as hex and converted by the small
 * helpers at the top. Beside the matching answers, the tests change a signature, a message or a
 * ciphertext and expect a refusal, and give the curve functions encodings they must turn down.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/aead.h"
#include "crypto/curve25519.h"
#include "crypto/hash.h"

namespace ravel::crypto {
namespace {

// Reads two digits a byte, so "0b0c" gives 0x0b, 0x0c. An empty string gives no bytes, a last
// unpaired digit is left out, and std::stoi throws on a pair that does not start with a hex digit.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}
// The text may hold at most 32 bytes, since the copy runs to the end of the decoded bytes whatever
// the size of the key. A shorter text leaves the rest of the key zero.
Key32 key32(std::string_view h) {
    Key32 k{};
    auto b = hex(h);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}
// Elements must be unsigned bytes, because both halves serve as an index into the digits: 0xa5
// gives digits[10] and digits[5], "a5".
template <class C>
std::string to_hex(C const& bytes) {
    static char const* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// HKDF-SHA-256 produces its output in blocks of 32 bytes. Length 42 takes one block and 10 bytes
// of a second, while 82 takes two blocks and 18 bytes of a third, so chaining and the cut of the
// last block are both covered. The last case has an empty salt and info.
TEST(CryptoPrimitives, HkdfMatchesRfc5869Vectors) {
    struct Case {
        char const* ikm;
        char const* salt;
        char const* info;
        std::size_t length;
        char const* okm;
    };
    Case const cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
         "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
         "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
         "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (auto const& c : cases) {
        auto ikm = hex(c.ikm), salt = hex(c.salt), info = hex(c.info);
        EXPECT_EQ(to_hex(hkdf_sha256(ikm, salt, info, c.length)), c.okm);
    }
}

TEST(CryptoPrimitives, X25519MatchesRfc7748) {
    auto alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto bob_public = key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto shared = x25519(alice, bob_public);
    ASSERT_TRUE(shared);
    EXPECT_EQ(to_hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // A low-order peer key gives an all-zero secret, which is refused.
    EXPECT_FALSE(x25519(alice, Key32{}));
}

TEST(CryptoPrimitives, Ed25519MatchesRfc8032Test1) {
    auto seed = key32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto pub = ed25519_public_key(seed);
    ASSERT_TRUE(pub);
    EXPECT_EQ(to_hex(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto sig = ed25519_sign(seed, {});
    ASSERT_TRUE(sig);
    EXPECT_EQ(to_hex(*sig),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(ed25519_verify(*pub, {}, *sig));
    auto other = *sig;
    // One flipped bit, turning the first byte from e5 into e4, must be enough to fail
    // verification.
    other[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(*pub, {}, other));
    EXPECT_FALSE(ed25519_verify(*pub, as_bytes("x"), *sig));
}

TEST(CryptoPrimitives, EdwardsPointCheck) {
    struct Case {
        char const* hex;
        bool valid;
    };
    // Encodings are little-endian y with the sign of x in the top bit of the last byte. With y =
    // 1, x is 0 and has no negative, so the set sign bit is refused. The y = p case would reduce
    // to 0, which is accepted two lines above, so its refusal shows that unreduced values are
    // turned down before any reduction hides them.
    Case const cases[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},   // RFC 8032 public key
        {"0100000000000000000000000000000000000000000000000000000000000000", true},   // neutral point (small order)
        {"0000000000000000000000000000000000000000000000000000000000000000", true},   // order-4 point, x = +-sqrt(-1)
        {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0 with sign bit set
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
        {"0200000000000000000000000000000000000000000000000000000000000000", false},  // y = 2 has no x
    };
    for (auto const& c : cases) EXPECT_EQ(is_valid_ed25519_point(key32(c.hex)), c.valid) << c.hex;
}

TEST(CryptoPrimitives, XChaChaMatchesDraftVector) {
    // The key counts up from 0x80 to 0x9f and the nonce from 0x40 to 0x57.
    Key32 key{};
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
    std::array<std::uint8_t, 24> nonce{};
    for (int i = 0; i < 24; ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
    auto aad = hex("50515253c0c1c2c3c4c5c6c7");
    std::string_view text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
    // The sealed form is as long as the text plus its tag, and the caller must size the buffer for
    // both. The tag comes last, which is why the checks below read it from the end.
    Bytes out(text.size() + kXChaChaTagBytes);
    ASSERT_TRUE(xchacha20poly1305_seal(key, nonce, aad, as_bytes(text), out));
    EXPECT_EQ(to_hex(std::span(out).last(16)), "c0875924c1c7987947deafd8780acf49");
    EXPECT_EQ(to_hex(std::span(out).first(16)), "bd6d179d3e83d43b9576579493c0e939");
    auto opened = xchacha20poly1305_open(key, nonce, aad, out);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
    // The changed byte lies in the ciphertext, not in the tag. Opening must give no value at all
    // rather than a slightly wrong text.
    out[3] ^= 1;
    EXPECT_FALSE(xchacha20poly1305_open(key, nonce, aad, out));
}

TEST(CryptoPrimitives, Sha256OfAbc) {
    EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace ravel::crypto
