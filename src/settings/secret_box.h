// The secret box: seals short secrets (API keys and the like) with
// AES-256-GCM under a per-installation key kept in ".zq.key" in the
// application data directory.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

/// Why sealing or opening failed.
class SecretBoxError {
public:
    enum class Kind { Io, AppDataDirNotFound, KeyFileCorrupted, CiphertextTooShort, EncryptFailed, DecryptFailed,
                      Base64, Utf8 };

    static SecretBoxError io(std::string os_text) { return {Kind::Io, std::move(os_text), 0}; }
    static SecretBoxError app_data_dir_not_found() { return {Kind::AppDataDirNotFound, {}, 0}; }
    static SecretBoxError key_file_corrupted(std::size_t found) { return {Kind::KeyFileCorrupted, {}, found}; }
    static SecretBoxError ciphertext_too_short(std::size_t given) { return {Kind::CiphertextTooShort, {}, given}; }
    static SecretBoxError encrypt_failed() { return {Kind::EncryptFailed, {}, 0}; }
    static SecretBoxError decrypt_failed() { return {Kind::DecryptFailed, {}, 0}; }
    /// A stored text that is not valid Base64 (reported by callers).
    static SecretBoxError base64() { return {Kind::Base64, {}, 0}; }
    static SecretBoxError utf8() { return {Kind::Utf8, {}, 0}; }

    Kind kind() const { return kind_; }
    /// "io error: ...", "app data dir not found", "decrypt failed (wrong key or corrupted data)", ...
    std::string message() const;
    bool operator==(SecretBoxError const&) const = default;

private:
    SecretBoxError(Kind kind, std::string text, std::size_t length)
        : kind_(kind), text_(std::move(text)), length_(length) {}
    Kind kind_;
    std::string text_;
    std::size_t length_;
};

template <class T>
using SecretBoxResult = std::expected<T, SecretBoxError>;

/// A 256-bit key.
using SecretKey = std::array<unsigned char, 32>;

inline constexpr std::size_t kSecretNonceBytes = 12;
inline constexpr std::size_t kSecretTagBytes = 16;

/// The key of the installation: cached per key file once loaded; created
/// (32 random bytes, mode 0600) when the file is missing. Two threads or
/// processes that create it at once end up with the same key.
SecretBoxResult<SecretKey> get_or_load_key();

/// Seals plain bytes: a fresh 12-byte nonce, the ciphertext, the 16-byte tag.
SecretBoxResult<std::vector<unsigned char>> secret_encrypt(std::string_view plain);

/// Opens a sealed value into its UTF-8 text.
SecretBoxResult<std::string> secret_decrypt(std::vector<unsigned char> const& sealed);

/// The uncached key file step of get_or_load_key: reads path, or creates it
/// exclusively (a temporary file, then moved to path only where nothing
/// stands: a rename that never replaces, else a hard link on a file system
/// without one) and re-reads it when another creator won. Only a key of the
/// application's own is read (core/own_files).
SecretBoxResult<SecretKey> load_or_create_key_file(std::filesystem::path const& path);

/// AES-256-GCM without associated data under an explicit key and nonce:
/// nonce || ciphertext || tag.
SecretBoxResult<std::vector<unsigned char>> aes256gcm_seal(SecretKey const& key,
                                                           std::array<unsigned char, kSecretNonceBytes> const& nonce,
                                                           std::string_view plain);
/// Opens nonce || ciphertext || tag under key into raw bytes.
SecretBoxResult<std::string> aes256gcm_open(SecretKey const& key, std::vector<unsigned char> const& sealed);

}  // namespace ravel
