/*
 * Seals and opens messages with libsodium, each call first making sure that the library is set up.
 * Failure is reported through the return value, and sealing and opening agree on one layout,
 * ciphertext followed by the tag.
 */
#include "crypto/aead.h"

#include <sodium.h>

namespace ravel::crypto {

namespace {
// libsodium needs its one-time set-up before first use; it is thread-safe and
// idempotent.
bool sodium_ready() {
    // sodium_init gives 1 when already set up and a negative value on failure; the result is kept,
    // so a failure is not retried.
    static bool const ready = sodium_init() >= 0;
    return ready;
}
}  // namespace

// The caller must never use a nonce twice with the same key.
bool xchacha20poly1305_seal(Key32 const& key, std::span<std::uint8_t const, 24> nonce,
                            ByteView additional_data, ByteView plaintext,
                            std::span<std::uint8_t> out) {
    if (!sodium_ready() || out.size() != plaintext.size() + kXChaChaTagBytes) return false;
    unsigned long long written = 0;
    return crypto_aead_xchacha20poly1305_ietf_encrypt(
               out.data(), &written, plaintext.data(), plaintext.size(), additional_data.data(),
               additional_data.size(), nullptr, nonce.data(), key.data()) == 0 &&
           written == out.size();
}

std::optional<Bytes> xchacha20poly1305_open(Key32 const& key, std::span<std::uint8_t const, 24> nonce,
                                            ByteView additional_data, ByteView ciphertext_and_tag) {
    // Without the length check the subtraction below would wrap for input shorter than a tag.
    if (!sodium_ready() || ciphertext_and_tag.size() < kXChaChaTagBytes) return std::nullopt;
    Bytes out(ciphertext_and_tag.size() - kXChaChaTagBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            out.data(), &written, nullptr, ciphertext_and_tag.data(), ciphertext_and_tag.size(),
            additional_data.data(), additional_data.size(), nonce.data(), key.data()) != 0) {
        wipe(out);
        return std::nullopt;
    }
    out.resize(written);
    return out;
}

}  // namespace ravel::crypto
