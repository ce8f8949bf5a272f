// The credential vault: every long-lived cloud credential of this
// installation in one key store entry, read once per process and cached;
// older per-item entries are taken over on the first read.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/key_store.h"

namespace ravel::cloud {

/// A value or the sentence the commands show.
template <class T>
using CloudResult = std::expected<T, std::string>;

/// A failure of a CloudResult with the given sentence.
inline std::unexpected<std::string> cloud_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

inline constexpr char kCloudInvalidResponse[] = "Ravelthorn Cloud returned an invalid response.";
inline constexpr char kCloudNotPrepared[] = "Could not prepare the Ravelthorn Cloud connection.";
inline constexpr char kCloudUnreachable[] = "Ravelthorn Cloud could not be reached.";

/// The vault record as stored (format 1).
struct CloudCredentialVaultV1 {
    std::uint8_t v = 1;
    std::optional<std::string> desktop_identity;
    std::optional<std::string> session_json;
    std::map<std::string, std::string> task_sync_identities;
    bool operator==(CloudCredentialVaultV1 const&) const = default;
};

/// The compact JSON of a record, members in their fixed order.
std::string encode_vault(CloudCredentialVaultV1 const& record);
/// Reads a stored record; none when it is not a valid record.
std::optional<CloudCredentialVaultV1> decode_vault(std::string_view text);

inline constexpr std::string_view kVaultAccount = "vault-v1";

/// The vault of one process, a managed state. Every change runs
/// load-change-persist under one lock, so writers never lose each other's
/// changes.
class CredentialVault {
public:
    explicit CredentialVault(KeyStore& store);

    /// A copy of the record: cached, or read (with legacy items taken over).
    CloudResult<CloudCredentialVaultV1> load();
    /// Writes the record and caches it once written.
    CloudResult<void> persist(CloudCredentialVaultV1 const& record);
    /// Loads, applies change and persists, serialised with every other change.
    CloudResult<void> update(std::function<void(CloudCredentialVaultV1&)> const& change);
    /// As update; change returns false to leave the record unwritten. True
    /// when the record was written.
    CloudResult<bool> update_if(std::function<bool(CloudCredentialVaultV1&)> const& change);

    CloudResult<void> clear_session();
    CloudResult<void> set_task_sync_identity(std::string const& account_id, std::string const& identity);

    KeyStore& key_store() { return store_; }

private:
    CloudResult<CloudCredentialVaultV1> load_locked();
    CloudResult<std::optional<std::string>> read_legacy(std::string_view service, std::string const& account);

    KeyStore& store_;
    std::mutex change_mutex_;  // load-change-persist, and the reads of a cache miss
    std::mutex cache_mutex_;   // only to copy the record in or out
    std::optional<CloudCredentialVaultV1> cache_;
};

}  // namespace ravel::cloud
