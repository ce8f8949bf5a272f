// Index files written byte by byte, as a crafted checkout can hold them: a
// big-endian field, and the contents closed by the SHA-1 checksum git checks.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>

namespace ravel::test {

/// A 32-bit field as an index file holds it.
inline std::string index_be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

/// The contents of an index file followed by their SHA-1 checksum.
inline std::string with_index_checksum(std::string body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(body.data(), body.size(), digest, &size, EVP_sha1(), nullptr);
    return body + std::string(reinterpret_cast<char const*>(digest), size);
}

/// An index file's bytes with extra bytes after its own extensions (its
/// checksum made anew).
inline std::string index_with_bytes_after(std::string const& index, std::string const& after) {
    return with_index_checksum(index.substr(0, index.size() - 20) + after);
}

}  // namespace ravel::test
