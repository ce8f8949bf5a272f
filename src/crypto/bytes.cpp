#include "crypto/bytes.h"

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace ravel::crypto {

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void secure_random_fill(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    // The generator only fails when the system has no entropy source at all;
    // continuing with predictable bytes would be worse than stopping.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

Bytes secure_random(std::size_t n) {
    Bytes out(n);
    secure_random_fill(out);
    return out;
}

}  // namespace ravel::crypto
