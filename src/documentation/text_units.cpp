/*
 * Forwards character counting to core's UTF-8 functions and hashes text through OpenSSL's digest
 * interface.
 */
#include "documentation/text_units.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"

namespace ravel::documentation {

std::size_t char_count(std::string_view text) { return utf8_char_count(text); }

std::string_view char_prefix(std::string_view text, std::size_t count) { return utf8_char_prefix(text, count); }

bool is_token_char(char32_t c) {
    return c == '_' || c == '-' || is_alphanumeric(c);
}

std::string sha256_text_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(length * 2);
    // The padding keeps a leading zero: byte 10 becomes "0a". Without it the length would vary and
    // different digests could read alike.
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace ravel::documentation
