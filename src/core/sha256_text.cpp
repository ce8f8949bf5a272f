/*
 * Hashes a text in one OpenSSL call and writes each digest byte as two hex digits, zero-padded so
 * that 10 becomes "0a".
 */
#include "core/sha256_text.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace ravel {

std::string sha256_text_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace ravel
