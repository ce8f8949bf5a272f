#include "settings/secret_box.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/app_paths.h"
#include "core/dir_handle.h"
#include "core/entry_moves.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/random.h"
#include "core/text.h"

namespace ravel {

std::string SecretBoxError::message() const {
    switch (kind_) {
    case Kind::Io: return "io error: " + text_;
    case Kind::AppDataDirNotFound: return "app data dir not found";
    case Kind::KeyFileCorrupted: return fmt::format("key file is corrupted: expected {} bytes, got {}", 32, length_);
    case Kind::CiphertextTooShort:
        return fmt::format("ciphertext is too short: got {} bytes, need at least {}", length_,
                           kSecretNonceBytes + kSecretTagBytes);
    case Kind::EncryptFailed: return "encrypt failed";
    case Kind::DecryptFailed: return "decrypt failed (wrong key or corrupted data)";
    case Kind::Base64: return "base64 decode failed";
    case Kind::Utf8: return "utf8 decode failed";
    }
    return "secret box error";
}

namespace {

SecretBoxError io_errno(int err) { return SecretBoxError::io(os_error_text(err)); }

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The key is one of the application's own files: a key a link would lend,
// another user's file, or a pipe at its name, is never read. One with another
// name too (a hard-link copy of the data folder) is read as it is: it is
// never written.
SecretBoxResult<SecretKey> read_key_file(std::filesystem::path const& path) {
    auto bytes = read_own_file(path);
    if (!bytes) return std::unexpected(SecretBoxError::io(bytes.error().cause()));
    if (bytes->size() != 32) return std::unexpected(SecretBoxError::key_file_corrupted(bytes->size()));
    SecretKey key;
    std::memcpy(key.data(), bytes->data(), key.size());
    return key;
}

// Moves temp to path unless something stands there (errno EEXIST then):
// by a rename that refuses to replace, else by an exclusive hard link where
// the file system has links alone (a reader meeting the key under both of
// its names then reads it whole all the same).
bool place_without_replacing(std::filesystem::path const& temp, std::filesystem::path const& path) {
    auto folder = DirHandle::open(path.parent_path());
    if (!folder) {
        errno = folder.error().code != 0 ? folder.error().code : EIO;
        return false;
    }
    auto moved = move_to_free_name({*folder, temp.filename().native()}, {*folder, path.filename().native()},
                                   FreeNameCheck::Exclusive);
    if (moved) return true;
    errno = moved.error().code != 0 ? moved.error().code : EIO;
    return false;
}

}  // namespace

SecretBoxResult<SecretKey> load_or_create_key_file(std::filesystem::path const& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return read_key_file(path);

    // The key is written completely to a private temporary file first and
    // then linked into place, so a reader never sees a partial key and a
    // second creator never replaces the first one's key.
    auto fresh = random_bytes(32);
    std::filesystem::path dir = path.parent_path();
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = dir / (".zq.key." + random_alnum(6));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST && errno != EINTR) return std::unexpected(io_errno(errno));
    }
    if (fd < 0) return std::unexpected(io_errno(EEXIST));
    UniqueFd owned(fd);
    auto fail = [&](int err) -> SecretBoxResult<SecretKey> {
        ::unlink(temp.c_str());
        return std::unexpected(io_errno(err));
    };
    if (::fchmod(owned.get(), 0600) != 0) return fail(errno);
    std::size_t done = 0;
    while (done < fresh.size()) {
        ssize_t n = ::write(owned.get(), fresh.data() + done, fresh.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(owned.get()) != 0) return fail(errno);
    owned.reset();
    bool placed = place_without_replacing(temp, path);
    int err = errno;
    if (!placed) {
        ::unlink(temp.c_str());
        if (err == EEXIST) return read_key_file(path);  // another creator won: use its key
        return std::unexpected(io_errno(err));
    }
    (void)fsync_directory(dir);
    SecretKey key;
    std::memcpy(key.data(), fresh.data(), key.size());
    return key;
}

SecretBoxResult<SecretKey> get_or_load_key() {
    // One key per key file, loaded at most once per process; the lock also
    // keeps two threads of this process from creating the file at once.
    static std::mutex mutex;
    static std::map<std::filesystem::path, SecretKey> cache;

    auto dir = app_data_dir();
    if (!dir) return std::unexpected(SecretBoxError::app_data_dir_not_found());
    std::filesystem::path path = *dir / ".zq.key";
    std::lock_guard lock(mutex);
    if (auto it = cache.find(path); it != cache.end()) return it->second;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(SecretBoxError::io(os_error_text(ec)));
    auto key = load_or_create_key_file(path);
    if (!key) return key;
    cache.emplace(path, *key);
    return *key;
}

SecretBoxResult<std::vector<unsigned char>> aes256gcm_seal(SecretKey const& key,
                                                           std::array<unsigned char, kSecretNonceBytes> const& nonce,
                                                           std::string_view plain) {
    CipherCtx c;
    if (!c.ctx) return std::unexpected(SecretBoxError::encrypt_failed());
    std::vector<unsigned char> out(kSecretNonceBytes + plain.size() + kSecretTagBytes);
    std::memcpy(out.data(), nonce.data(), nonce.size());
    int len = 0;
    int total = 0;
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSecretNonceBytes), nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1)
        return std::unexpected(SecretBoxError::encrypt_failed());
    if (!plain.empty()) {
        if (EVP_EncryptUpdate(c.ctx, out.data() + kSecretNonceBytes, &len,
                              reinterpret_cast<unsigned char const*>(plain.data()), static_cast<int>(plain.size())) != 1)
            return std::unexpected(SecretBoxError::encrypt_failed());
        total = len;
    }
    if (EVP_EncryptFinal_ex(c.ctx, out.data() + kSecretNonceBytes + total, &len) != 1)
        return std::unexpected(SecretBoxError::encrypt_failed());
    total += len;
    if (static_cast<std::size_t>(total) != plain.size() ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSecretTagBytes),
                            out.data() + kSecretNonceBytes + plain.size()) != 1)
        return std::unexpected(SecretBoxError::encrypt_failed());
    return out;
}

SecretBoxResult<std::string> aes256gcm_open(SecretKey const& key, std::vector<unsigned char> const& sealed) {
    if (sealed.size() < kSecretNonceBytes + kSecretTagBytes)
        return std::unexpected(SecretBoxError::ciphertext_too_short(sealed.size()));
    std::size_t n = sealed.size() - kSecretNonceBytes - kSecretTagBytes;
    CipherCtx c;
    if (!c.ctx) return std::unexpected(SecretBoxError::decrypt_failed());
    std::string plain(n, '\0');
    int len = 0;
    int total = 0;
    std::array<unsigned char, kSecretTagBytes> tag;
    std::memcpy(tag.data(), sealed.data() + kSecretNonceBytes + n, tag.size());
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSecretNonceBytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), sealed.data()) != 1)
        return std::unexpected(SecretBoxError::decrypt_failed());
    if (n > 0) {
        if (EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                              sealed.data() + kSecretNonceBytes, static_cast<int>(n)) != 1)
            return std::unexpected(SecretBoxError::decrypt_failed());
        total = len;
    }
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1)
        return std::unexpected(SecretBoxError::decrypt_failed());
    return plain;
}

SecretBoxResult<std::vector<unsigned char>> secret_encrypt(std::string_view plain) {
    auto key = get_or_load_key();
    if (!key) return std::unexpected(key.error());
    std::array<unsigned char, kSecretNonceBytes> nonce;
    auto random = random_bytes(nonce.size());
    std::memcpy(nonce.data(), random.data(), nonce.size());
    return aes256gcm_seal(*key, nonce, plain);
}

SecretBoxResult<std::string> secret_decrypt(std::vector<unsigned char> const& sealed) {
    auto key = get_or_load_key();
    if (!key) return std::unexpected(key.error());
    auto plain = aes256gcm_open(*key, sealed);
    if (!plain) return plain;
    if (!is_valid_utf8(*plain)) return std::unexpected(SecretBoxError::utf8());
    return plain;
}

}  // namespace ravel
