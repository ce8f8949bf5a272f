/*
 * Wraps OpenSSL's raw-key interface for Ed25519 and X25519, and checks Edwards points with
 * big-number arithmetic. Each key operation builds its key objects from the raw bytes, uses them
 * once and leaves their release to smart pointers, so early returns do not leak. OpenSSL failures
 * come back as an empty result or false.
 */
#include "crypto/curve25519.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace ravel::crypto {

namespace {

// The deleters below let unique_ptr hand each OpenSSL object to its own free function.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Takes null so that callers can pass on the result of a failed key construction unchecked.
std::optional<Key32> raw_public(EVP_PKEY* key) {
    if (key == nullptr) return std::nullopt;
    Key32 out{};
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<Key32> ed25519_public_key(Key32 const& seed) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    return raw_public(key.get());
}

std::optional<Signature64> ed25519_sign(Key32 const& seed, ByteView message) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return std::nullopt;
    // No digest is named because Ed25519 does its own hashing; for the same reason the message is
    // signed in one call instead of in updates.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
    Signature64 sig{};
    std::size_t len = sig.size();
    // An empty view may hold a null pointer, so an empty message is passed as a real address with
    // length 0.
    static std::uint8_t const empty = 0;
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.empty() ? &empty : message.data(),
                       message.size()) != 1 ||
        len != sig.size())
        return std::nullopt;
    return sig;
}

// False covers a wrong signature as well as a failed set-up; the caller cannot tell them apart.
bool ed25519_verify(Key32 const& public_key, ByteView message, Signature64 const& signature) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    static std::uint8_t const empty = 0;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            message.empty() ? &empty : message.data(), message.size()) == 1;
}

bool is_valid_ed25519_point(Key32 const& encoded) {
    // RFC 8032 section 5.1.3: y is the little-endian number with the top bit
    // cleared, that bit is the sign of x; y must be below p and
    // x^2 = (y^2 - 1) / (d y^2 + 1) must have a root (x = 0 only with sign 0).
    std::array<std::uint8_t, 32> y_le = encoded;
    // The sign must be read before the next line clears its bit.
    bool const sign = (y_le[31] & 0x80) != 0;
    y_le[31] &= 0x7f;
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn p(BN_new()), y(BN_lebin2bn(y_le.data(), 32, nullptr)), d(BN_new()), t(BN_new()), u(BN_new()),
        v(BN_new()), x2(BN_new()), e(BN_new()), one(BN_new());
    if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !e || !one) return false;
    // p = 2^255 - 19
    BN_one(one.get());
    BN_lshift(p.get(), one.get(), 255);
    BN_sub_word(p.get(), 19);
    // Refuses encodings that are not reduced: y = p would otherwise pass as a second spelling of y
    // = 0.
    if (BN_cmp(y.get(), p.get()) >= 0) return false;
    // d = -121665 / 121666 mod p
    BN_set_word(t.get(), 121666);
    if (!BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get())) return false;
    BN_set_word(d.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    // Up to here d holds 121665 / 121666; subtracting it from p gives the negative.
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
    // u = y^2 - 1, v = d y^2 + 1
    BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
    // t now holds y^2 and serves both u and v, so it must not be reused before v is computed.
    BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
    // Zero has no inverse, so the division below would be undefined.
    if (BN_is_zero(v.get())) return false;
    if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
    BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
    // Happens for y = 1 and y = p - 1, where u is 0. The only root is x = 0, which has no
    // negative, so a set sign bit is refused.
    if (BN_is_zero(x2.get())) return !sign;
    // Euler's criterion: x2 is a square when x2^((p-1)/2) = 1.
    BN_sub(e.get(), p.get(), one.get());
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
    // For a number that is not a square the power is p - 1 instead of 1.
    return BN_is_one(t.get());
}

std::optional<Key32> x25519_public_key(Key32 const& secret) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    return raw_public(key.get());
}

// The result is the raw shared secret; nothing is hashed here.
std::optional<Key32> x25519(Key32 const& secret, Key32 const& peer_public) {
    Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!mine || !peer) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return std::nullopt;
    Key32 out{};
    std::size_t len = out.size();
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        // A failed derivation may have written part of the secret.
        wipe(out);
        return std::nullopt;
    }
    return out;
}

}  // namespace ravel::crypto
