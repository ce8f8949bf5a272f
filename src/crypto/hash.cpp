/*
 * Computes SHA-256 and HMAC-SHA-256 through OpenSSL and builds HKDF from the HMAC, once to extract
 * a key from the salt and input and then once for each output block.
 */
#include "crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace ravel::crypto {

Key32 sha256(ByteView data) {
    Key32 out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

Key32 hmac_sha256(ByteView key, ByteView data) {
    Key32 out{};
    unsigned int len = 0;
    static std::uint8_t const empty = 0;
    HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
         data.empty() ? &empty : data.data(), data.size(), out.data(), &len);
    return out;
}

Bytes hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::size_t length) {
    Key32 prk = hmac_sha256(salt, input_key);
    Bytes out;
    out.reserve(length);
    Bytes block;
    Key32 t{};
    std::size_t t_len = 0;
    // For 42 bytes, the first round gives 32 and the second 10. The counter is one byte and wraps
    // to 0 after 255 rounds, which ends the loop at 8,160 bytes.
    for (std::uint8_t counter = 1; out.size() < length && counter != 0; ++counter) {
        // Each block chains on the one before; t_len is 0 in the first round, so nothing precedes
        // info there.
        block.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t_len));
        block.insert(block.end(), info.begin(), info.end());
        block.push_back(counter);
        t = hmac_sha256(prk, block);
        t_len = t.size();
        std::size_t take = std::min(t.size(), length - out.size());
        out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
    }
    wipe(prk);
    wipe(t);
    wipe(block);
    return out;
}

}  // namespace ravel::crypto
