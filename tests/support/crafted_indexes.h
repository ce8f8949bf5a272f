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

/// A version-4 index of `entries` entries of one regular file, all naming
/// `path` (the first whole, each after it taking all but the path's last
/// byte from the one before and that byte again) and the blob `blob` (20
/// raw bytes): a few bytes an entry in the file, the whole path each time
/// in what git lists.
inline std::string index_of_one_repeated_path(std::string const& path, std::uint32_t entries,
                                       std::string const& blob = std::string(20, '\x11')) {
    std::string body = "DIRC" + index_be32(4) + index_be32(entries);
    std::uint32_t const name_length = path.size() < 0xfff ? static_cast<std::uint32_t>(path.size()) : 0xfff;
    for (std::uint32_t i = 0; i < entries; ++i) {
        body += std::string(24, '\0') + index_be32(0100644) + std::string(12, '\0') + blob;
        body += {static_cast<char>(name_length >> 8), static_cast<char>(name_length)};
        body += i == 0 ? std::string(1, '\0') + path : std::string("\x01") + path.back();
        body += '\0';
    }
    return with_index_checksum(body);
}

/// A version-4 index of `entries` entries of regular files, one path each:
/// `prefix` followed by four hexadecimal digits counting up, all naming the
/// blob `blob` (20 raw bytes); each entry takes all but the last four bytes
/// from the one before.
inline std::string index_of_numbered_paths(std::string const& prefix, std::uint32_t entries,
                                           std::string const& blob = std::string(20, '\x11')) {
    std::string body = "DIRC" + index_be32(4) + index_be32(entries);
    std::size_t const length = prefix.size() + 4;
    std::uint32_t const name_length = length < 0xfff ? static_cast<std::uint32_t>(length) : 0xfff;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::uint32_t i = 0; i < entries; ++i) {
        body += std::string(24, '\0') + index_be32(0100644) + std::string(12, '\0') + blob;
        body += {static_cast<char>(name_length >> 8), static_cast<char>(name_length)};
        std::string const digits = {kHex[(i >> 12) & 15], kHex[(i >> 8) & 15], kHex[(i >> 4) & 15], kHex[i & 15]};
        // The number of bytes dropped from the path before: none for the
        // first, else its four digits (a one-byte varint).
        body += i == 0 ? std::string(1, '\0') + prefix + digits : std::string("\x04") + digits;
        body += '\0';
    }
    return with_index_checksum(body);
}

/// A path of `bytes` bytes (at least 2) in folders of 200-byte names, short
/// enough for the system to look up (so git finds it missing at once).
inline std::string long_nested_path(std::size_t bytes) {
    std::string path;
    while (path.size() + 1 < bytes) path += path.size() % 200 == 199 ? '/' : 'p';
    return path + 'p';
}

}  // namespace ravel::test
