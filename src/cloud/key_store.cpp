#include "cloud/key_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_error.h"
#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/own_sweeps.h"
#include "core/private_folders.h"
#include "core/random.h"
#include "core/temporary_files.h"
#include "core/text.h"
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

namespace {

// The file name of an account's entry.
std::string entry_name(std::string_view account) {
    std::string name = percent_encode_account(account);
    if (name.empty()) name = "%";
    return name;
}

// The failure of the key store as its callers log it.
std::string store_failure(std::string const& cause) { return AppError::io(cause).message(); }

}  // namespace

std::filesystem::path FileKeyStore::entry_path(std::string_view service, std::string_view account) const {
    return root_ / std::string(service) / entry_name(account);
}

std::expected<DirHandle, std::string> FileKeyStore::service_folder(std::string_view service, Missing missing,
                                                                   std::string_view doing) const {
    // The data folder is the one the caller named (made 0700 with its
    // parents where missing, as the application makes it); the keychain
    // folder and the service's folder below it are the application's own,
    // reached without following a link and made 0700 where missing. A link,
    // another user's folder or a file at either name is left as it is and
    // refused, and nothing is made, read or written where it leads.
    auto data = open_private_root(root_.has_parent_path() ? root_.parent_path() : std::filesystem::path("."), missing);
    if (!data) {
        if (data.error().missing()) return std::unexpected(std::string());
        return std::unexpected(store_failure(data.error().text()));
    }
    OwnEntryOptions const options{.missing = missing, .stranger = Stranger::Leave};
    auto keychain = open_own_folder(*data, root_.filename().native(), options);
    if (!keychain) {
        if (keychain.error().missing()) return std::unexpected(std::string());
        if (keychain.error().stranger)
            spdlog::warn("[key-store] {}; it is left as it is and no entry is {}", keychain.error().with_path(), doing);
        return std::unexpected(store_failure(keychain.error().cause()));
    }
    auto folder = open_own_folder(keychain->dir, service, options);
    if (!folder) {
        if (folder.error().missing()) return std::unexpected(std::string());
        if (folder.error().stranger)
            spdlog::warn("[key-store] {}; it is left as it is and no entry is {}", folder.error().with_path(), doing);
        return std::unexpected(store_failure(folder.error().cause()));
    }
    return std::move(folder->dir);
}

std::expected<std::optional<std::string>, std::string> FileKeyStore::read(std::string_view service,
                                                                          std::string_view account) {
    if (!valid_service(service)) return std::unexpected(std::string("invalid key store service"));
    auto folder = service_folder(service, Missing::Fail, "read");
    if (!folder) {
        if (folder.error().empty()) return std::optional<std::string>();  // nothing stored yet
        return std::unexpected(std::move(folder.error()));
    }
    auto const name = entry_name(account);
    // Read as one of the application's own files: whatever took its place
    // meanwhile, or another user's file, is not read; one with another name
    // too is read as it is.
    auto content = read_own_file(*folder, name);
    if (!content) {
        if (content.error().missing()) return std::optional<std::string>();
        auto const& stranger = content.error().stranger;
        if (stranger) {
            spdlog::warn("[key-store] The entry {}; it is left as it is and not read", content.error().with_path());
            if (stranger == "is a symbolic link" || stranger == "is not a regular file")
                return std::unexpected(std::string("key store entry is not a file"));
        }
        return std::unexpected(store_failure(content.error().cause()));
    }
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
    auto folder = service_folder(service, Missing::Create, "written");
    if (!folder) return std::unexpected(folder.error().empty() ? os_error_text(ENOENT) : std::move(folder.error()));
    // What a write cut short left under a temporary name goes first.
    if (auto swept = sweep_stranded_temporaries(*folder); !swept)
        spdlog::warn("[key-store] The stranded temporaries of {} could not be swept: {}",
                     debug_quote(folder->path().native()), swept.error().text());
    auto const name = entry_name(account);
    // Replaced whole through the folder: a stranger at the entry's name is
    // moved aside whole and named, never written or followed.
    std::vector<MovedAside> moved_aside;
    auto written = replace_own_file(*folder, name, base64_encode(*sealed), moved_aside);
    for (auto const& moved : moved_aside)
        spdlog::warn("[key-store] The entry {} {}; it was moved aside to {} and the entry written anew",
                     debug_quote(moved.from.native()), moved.why, debug_quote(moved.to.native()));
    if (!written) return std::unexpected(store_failure(written.error().cause()));
    return {};
}

std::expected<void, std::string> FileKeyStore::remove(std::string_view service, std::string_view account) {
    if (!valid_service(service)) return std::unexpected(std::string("invalid key store service"));
    auto folder = service_folder(service, Missing::Fail, "removed");
    if (!folder) {
        if (folder.error().empty()) return {};  // nothing stored, nothing to remove
        return std::unexpected(std::move(folder.error()));
    }
    auto const name = entry_name(account);
    // Only the application's own file goes; a stranger at the name stays.
    auto removed = remove_own_file(*folder, name);
    if (!removed) return std::unexpected(store_failure(removed.error().text()));
    if (removed->left) {
        auto const path = folder->path() / name;
        spdlog::warn("[key-store] The entry {} {}; it is left as it is and not removed", debug_quote(path.native()),
                     *removed->left);
        return std::unexpected(store_failure(fmt::format("{} {}", path_text(path), *removed->left)));
    }
    return {};
}

}  // namespace ravel::cloud
