// The keychain as this program uses it: one password per service and
// account, a missing entry told apart from a failure.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/dir_handle.h"
#include "settings/secret_box.h"

namespace ravel::cloud {

/// The keychain service of the cloud credential vault.
inline constexpr std::string_view kCloudCredentialsService = "dev.ravelthorn.desktop.cloud";
/// The older service of the desktop identity and session, read only.
inline constexpr std::string_view kLegacyIdentityService = "dev.ravelthorn.desktop.identity";
/// The service of task-sync identities, root keys and board keys.
inline constexpr std::string_view kTaskSyncService = "dev.ravelthorn.desktop.task-sync";

/// A store of secrets by service and account. Failures carry a diagnostic
/// text for logs of the store itself; callers show their own sentence.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    /// The password, none when the entry is missing, or a failure.
    virtual std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                        std::string_view account) = 0;
    /// Creates or replaces the entry.
    virtual std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                                   std::string_view password) = 0;
    /// Deletes the entry; a missing entry counts as deleted.
    virtual std::expected<void, std::string> remove(std::string_view service, std::string_view account) = 0;
};

/// The key store kept as files sealed with the secret box:
/// <root>/<service>/<percent-encoded account>, each the Base64 of the sealed
/// password, files 0600 in 0700 folders, replaced atomically. Every entry is
/// reached through its folders held open, never through a link: a folder
/// that is one (or another user's) is refused and nothing is made, read,
/// written or removed where it leads; a stranger at an entry's name is moved
/// aside whole by a write and left by a read or a removal, and named in the
/// log. A write that finds the data folder missing makes it 0700 with its
/// parents, as the application makes it.
class FileKeyStore final : public KeyStore {
public:
    using KeySource = std::function<SecretBoxResult<SecretKey>()>;
    /// root is "<app data dir>/keychain"; key gives the sealing key.
    FileKeyStore(std::filesystem::path root, KeySource key);

    std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                std::string_view account) override;
    std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                           std::string_view password) override;
    std::expected<void, std::string> remove(std::string_view service, std::string_view account) override;

    /// The file of one entry.
    std::filesystem::path entry_path(std::string_view service, std::string_view account) const;

private:
    /// The service's folder, held; an empty error text when it (or the
    /// keychain folder) is missing and missing is Missing::Fail. doing ends
    /// the log line of a folder left as it is ("read", "written", "removed").
    std::expected<DirHandle, std::string> service_folder(std::string_view service, Missing missing,
                                                         std::string_view doing) const;

    std::filesystem::path root_;
    KeySource key_;
};

/// Bytes outside A-Z a-z 0-9 . _ - written as %XX.
std::string percent_encode_account(std::string_view account);

}  // namespace ravel::cloud
