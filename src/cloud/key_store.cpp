#include "cloud/key_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/fs.h"
#include "core/own_files.h"
#include "core/random.h"
#include "settings/base64.h"

namespace ravel::cloud {

namespace {

bool plain_account_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// A service name becomes one folder: it must be a plain name.
bool valid_service(std::string_view service) {
    if (service.empty() || service == "." || service == "..") return false;
    for (unsigned char c : service)
        if (!plain_account_byte(c)) return false;
    return true;
}

}  // namespace

std::string percent_encode_account(std::string_view account) {
    static char const* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : account) {
        if (plain_account_byte(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // "." and ".." would name folders, not files.
    if (out == "." || out == "..") {
        std::string escaped;
        for (std::size_t i = 0; i < out.size(); ++i) escaped += "%2E";
        return escaped;
    }
    return out;
}

FileKeyStore::FileKeyStore(std::filesystem::path root, KeySource key) : root_(std::move(root)), key_(std::move(key)) {}

std::filesystem::path FileKeyStore::entry_path(std::string_view service, std::string_view account) const {
    std::string name = percent_encode_account(account);
    if (name.empty()) name = "%";
    return root_ / std::string(service) / name;
}

std::expected<std::optional<std::string>, std::string> FileKeyStore::read(std::string_view service,
                                                                          std::string_view account) {
    if (!valid_service(service)) return std::unexpected(std::string("invalid key store service"));
    auto path = entry_path(service, account);
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    if (!std::filesystem::exists(status)) return std::optional<std::string>();
    if (!std::filesystem::is_regular_file(status)) return std::unexpected(std::string("key store entry is not a file"));
    // Read as one of the application's own files: whatever took its place
    // meanwhile, or another user's file, a second name, is not read.
    auto content = read_own_file(path);
    if (!content) return std::unexpected(AppError::io(content.error().cause()).message());
    auto sealed = base64_decode(*content);
    if (!sealed) return std::unexpected(SecretBoxError::base64().message());
    auto key = key_();
    if (!key) return std::unexpected(key.error().message());
    auto plain = aes256gcm_open(*key, *sealed);
    if (!plain) return std::unexpected(plain.error().message());
    return std::optional<std::string>(std::move(*plain));
}

std::expected<void, std::string> FileKeyStore::write(std::string_view service, std::string_view account,
                                                     std::string_view password) {
    if (!valid_service(service)) return std::unexpected(std::string("invalid key store service"));
    auto key = key_();
    if (!key) return std::unexpected(key.error().message());
    std::array<unsigned char, kSecretNonceBytes> nonce{};
    auto random = random_bytes(nonce.size());
    std::copy(random.begin(), random.end(), nonce.begin());
    auto sealed = aes256gcm_seal(*key, nonce, password);
    if (!sealed) return std::unexpected(sealed.error().message());
    if (auto made = create_private_directory(root_); !made) return std::unexpected(made.error().message());
    auto folder = root_ / std::string(service);
    if (auto made = create_private_directory(folder); !made) return std::unexpected(made.error().message());
    AtomicWriteOptions options;
    options.mode = 0600;
    if (auto written = atomic_write_file(entry_path(service, account), base64_encode(*sealed), options); !written)
        return std::unexpected(written.error().message());
    return {};
}

std::expected<void, std::string> FileKeyStore::remove(std::string_view service, std::string_view account) {
    if (!valid_service(service)) return std::unexpected(std::string("invalid key store service"));
    auto path = entry_path(service, account);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

}  // namespace ravel::cloud
