// This desktop's task-sync identity per cloud account (device id once
// registered, Ed25519 signing seed, X25519 wrapping secret), the owner's
// project root keys and the verified epoch keys: kept in the credential
// vault and the task-sync key store, cached for the process.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "crypto/bytes.h"
#include "runtime/keyed_mutexes.h"
#include "task_collaboration/cloud_requests.h"

namespace ravel::cloud {
class CredentialVault;
}

namespace ravel::task_collaboration {

using crypto::Key32;

/// One task-sync identity; the secrets are wiped when it goes.
struct TaskSyncIdentity {
    std::optional<std::string> device_id;
    Key32 signing_secret{};
    Key32 wrapping_secret{};
    TaskSyncIdentity() = default;
    TaskSyncIdentity(TaskSyncIdentity const&) = default;
    TaskSyncIdentity& operator=(TaskSyncIdentity const&) = default;
    ~TaskSyncIdentity();
};

/// An Ed25519 signing key: the secret seed and its public key; the seed is
/// wiped when it goes.
struct SigningKey {
    Key32 seed{};
    Key32 public_key{};
    SigningKey() = default;
    SigningKey(SigningKey const&) = default;
    SigningKey& operator=(SigningKey const&) = default;
    ~SigningKey();
};

/// The stored text of an identity: {"v":1,"device_id":…,"signing_secret":…,
/// "wrapping_secret":…}.
std::string encode_identity_bundle(TaskSyncIdentity const& identity);
/// Reads a stored text; the sentence of the failure otherwise.
Outcome<TaskSyncIdentity> decode_identity_bundle(std::string_view text);

/// The first epoch key of a new share, derived from its root key.
Outcome<Key32> derive_initial_owner_epoch_key_for_direct_v2(Key32 const& root_key, std::string const& project,
                                                            std::uint64_t key_epoch);

/// The task-sync identity and key store of the process, a managed state.
class TaskSyncIdentityStore {
public:
    explicit TaskSyncIdentityStore(cloud::CredentialVault& vault);

    Outcome<std::optional<TaskSyncIdentity>> load_stored_identity(std::string const& account_id);
    /// The stored identity, or a new one (fresh secrets, no device id) stored first.
    Outcome<TaskSyncIdentity> load_or_create_identity(std::string const& account_id);
    Outcome<SigningKey> load_or_create_signing_key(std::string const& account_id);
    Outcome<SigningKey> load_existing_signing_key(std::string const& account_id);
    Outcome<Key32> load_existing_wrapping_key(std::string const& account_id);
    /// Stores the identity in the vault, then caches it.
    Outcome<void> save_identity_bundle(std::string const& account_id, TaskSyncIdentity const& identity);
    Outcome<std::string> required_registered_device(std::string const& account_id);

    Outcome<Key32> load_existing_project_root_key(std::string const& account_id, std::string const& project);
    /// The stored root key, or a new one written to the key store first.
    Outcome<Key32> load_or_create_project_root_key(std::string const& account_id, std::string const& project);
    /// The cached or stored epoch key; the owner derives it from the root key.
    Outcome<Key32> load_existing_project_epoch_key(std::string const& account_id, std::string const& project,
                                                   std::uint64_t key_epoch);
    Outcome<void> save_verified_project_epoch_key(std::string const& account_id, std::string const& project,
                                                  std::uint64_t key_epoch, Key32 const& key);
    /// Caches a verified epoch key; a different key for the epoch is refused.
    Outcome<void> retain_verified_project_epoch_key(std::string const& account_id, std::string const& project,
                                                    std::uint64_t key_epoch, Key32 const& key);
    /// Removes the epoch's stored and cached key (a missing one counts as removed).
    Outcome<void> delete_project_epoch_key(std::string const& account_id, std::string const& project,
                                           std::uint64_t key_epoch);

    /// Serialises the registrations of one account, so the keys and the
    /// device id stored belong to one and the same registration.
    HandoffMutex::Guard lock_registration(std::string const& account_id) { return registrations_.lock(account_id); }

private:
    /// The identity an earlier version kept in the key store, moved into the vault; none when there is none.
    Outcome<std::optional<TaskSyncIdentity>> load_keychain_identity(std::string const& account_id);

    cloud::CredentialVault& vault_;
    std::mutex cache_mutex_;
    std::map<std::string, TaskSyncIdentity> identities_;
    std::map<std::string, Key32> root_keys_;
    std::map<std::tuple<std::string, std::string, std::uint64_t>, Key32> epoch_keys_;
    std::mutex create_mutex_;  // one creation of an identity at a time
    KeyedMutexes registrations_;
};

}  // namespace ravel::task_collaboration
