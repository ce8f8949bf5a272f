/*
 * Keeps each account's identity and project keys in durable storage, with in-process maps in
 * front. An identity is one JSON text in the vault, while project root and epoch keys are separate
 * key store entries. Loads try the map first, then storage, and cache what they find; saves reach
 * storage before the map, so a failed save leaves no cached value behind. cache_mutex_ guards the
 * three maps and is held only around map access, because the methods call each other and the mutex
 * is not recursive.
 */
#include "task_collaboration/identity_store.h"

#include <fmt/format.h>

#include "cloud/credential_vault.h"
#include "cloud/key_store.h"
#include "core/uuid_text.h"
#include "crypto/curve25519.h"
#include "json/json.h"
#include "task_sync/codec.h"
#include "task_sync/key_envelopes.h"

namespace ravel::task_collaboration {

namespace {

constexpr char kCacheUnavailable[] = "Could not access in-memory task-sync credentials.";
constexpr char kIdentityInvalid[] = "Stored task-sync identity is invalid. Reconnect this device to Ravelthorn Cloud.";
constexpr char kIdentityUnsupported[] =
    "Stored task-sync identity is unsupported. Reconnect this device to Ravelthorn Cloud.";
constexpr char kCredentialsUnavailable[] =
    "Task-sync credentials are unavailable. Reconnect this device to Ravelthorn Cloud.";
constexpr char kNotReady[] =
    "This shared-board connection is not ready yet. Open Shared board settings once, then try again.";
constexpr char kRootUnavailable[] =
    "The owner project root is unavailable. This board cannot be re-enabled without an existing secure owner copy.";
constexpr char kEpochKeyDiffers[] =
    "A different verified task-board epoch key is already stored locally. Reconnect this shared board before "
    "continuing.";
constexpr char kStorageUnavailable[] = "Secure system credential storage is unavailable.";
constexpr char kDeviceBindingInvalid[] = "Stored task-sync device binding is invalid. Reconnect to Ravelthorn Cloud.";

// Both account and project are in the entry name, so two accounts on one desktop keep separate
// roots for the same project. If this format changed, stored roots would no longer be found and
// load_or_create_project_root_key would make new ones.
std::string root_key_account(std::string const& account, std::string const& project) {
    return fmt::format("root-key-v1:{}:{}", account, project);
}

// Each epoch has its own entry, so saving epoch 4 leaves epoch 3 readable. Account a and project p
// give "epoch-key-v1:a:p:3" and "epoch-key-v1:a:p:4".
std::string epoch_key_account(std::string const& account, std::string const& project, std::uint64_t epoch) {
    return fmt::format("epoch-key-v1:{}:{}:{}", account, project, epoch);
}

// Replaces the decoder's own error with a sentence that tells the user what to do. The label names
// the key in it, as in "Stored task-sync epoch key is invalid."
Outcome<Key32> stored_key(std::string_view text, std::string_view label) {
    auto key = task_sync::decode_32_bytes(text, label);
    if (!key) return std::unexpected(fmt::format("Stored task-sync {} key is invalid. Remove the Cloud account and connect again.", label));
    return *key;
}

// The public key is computed from the seed on each call and is not part of the stored bundle, so
// the two halves cannot disagree.
Outcome<SigningKey> signing_key_of(TaskSyncIdentity const& identity) {
    SigningKey key;
    key.seed = identity.signing_secret;
    auto pub = crypto::ed25519_public_key(key.seed);
    if (!pub) return std::unexpected(std::string("Stored task-sync signing key is invalid. Remove the Cloud account and connect again."));
    key.public_key = *pub;
    return key;
}

}  // namespace

// The declared copy operations suppress the implicit move, so std::move on an identity makes a
// copy and the source still holds its secrets. Each copy therefore wipes its own when it is
// destroyed.
TaskSyncIdentity::~TaskSyncIdentity() {
    crypto::wipe(signing_secret);
    crypto::wipe(wrapping_secret);
}

SigningKey::~SigningKey() { crypto::wipe(seed); }

// The result holds both secrets in readable form, so a caller has to wipe it after use, as
// save_identity_bundle does. An identity without a device id is written with a null device_id,
// which decode_identity_bundle reads back as unregistered.
std::string encode_identity_bundle(TaskSyncIdentity const& identity) {
    Json out = Json::object();
    out["v"] = 1;
    out["device_id"] = identity.device_id ? Json(*identity.device_id) : Json(nullptr);
    out["signing_secret"] = task_sync::encode_base64url(identity.signing_secret);
    out["wrapping_secret"] = task_sync::encode_base64url(identity.wrapping_secret);
    return dump_json(out);
}

Outcome<TaskSyncIdentity> decode_identity_bundle(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::Reject);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string(kIdentityInvalid));
    // An unknown field makes the text invalid. If it were let through, it would be lost at the
    // next save, since encode_identity_bundle writes only these four.
    for (auto const& [key, value] : parsed->items())
        if (key != "v" && key != "device_id" && key != "signing_secret" && key != "wrapping_secret")
            return std::unexpected(std::string(kIdentityInvalid));
    auto v = parsed->find("v");
    auto device = parsed->find("device_id");
    auto signing = parsed->find("signing_secret");
    auto wrapping = parsed->find("wrapping_secret");
    // A missing device_id and a null one both mean that the device is not registered. The version
    // has to be an unsigned integer: -1 and "1" are invalid here, while 2 passes and is then
    // reported as unsupported.
    if (v == parsed->end() || !v->is_number_unsigned() || signing == parsed->end() || !signing->is_string() ||
        wrapping == parsed->end() || !wrapping->is_string() ||
        (device != parsed->end() && !device->is_null() && !device->is_string()))
        return std::unexpected(std::string(kIdentityInvalid));
    if (v->get<std::uint64_t>() != 1) return std::unexpected(std::string(kIdentityUnsupported));
    TaskSyncIdentity identity;
    if (device != parsed->end() && device->is_string()) {
        // A device id in another form is refused, not rewritten, so an identity that leaves this
        // function has either a canonical id or none.
        if (!canonical_uuid(device->get<std::string>())) return std::unexpected(std::string(kDeviceBindingInvalid));
        identity.device_id = device->get<std::string>();
    }
    auto s = stored_key(signing->get<std::string>(), "signing");
    if (!s) return std::unexpected(s.error());
    auto w = stored_key(wrapping->get<std::string>(), "wrapping");
    if (!w) return std::unexpected(w.error());
    identity.signing_secret = *s;
    identity.wrapping_secret = *w;
    // These are the decoded temporaries. The copies inside identity are wiped by its destructor.
    crypto::wipe(*s);
    crypto::wipe(*w);
    return identity;
}

// The vault is held by reference, so it must outlive this store.
TaskSyncIdentityStore::TaskSyncIdentityStore(cloud::CredentialVault& vault) : vault_(vault) {}

// Looks in the cache, then in the vault, then among the older key store entries. An empty optional
// means that none of them has an identity; an error means that storage failed or that what was
// found could not be used. load_or_create_identity depends on the difference, because it makes new
// secrets only for the empty result.
Outcome<std::optional<TaskSyncIdentity>> TaskSyncIdentityStore::load_stored_identity(std::string const& account_id) {
    {
        // The lock ends with this block. load_keychain_identity below can reach
        // save_identity_bundle, which takes the same mutex and would deadlock if it were still
        // held.
        std::lock_guard lock(cache_mutex_);
        if (auto it = identities_.find(account_id); it != identities_.end())
            return std::optional<TaskSyncIdentity>(it->second);
    }
    auto record = vault_.load();
    if (!record) return std::unexpected(record.error());
    auto it = record->task_sync_identities.find(account_id);
    if (it == record->task_sync_identities.end()) return load_keychain_identity(account_id);
    // A vault entry that does not decode is an error. The older key store entries are not tried in
    // its place, as they may hold different secrets.
    auto identity = decode_identity_bundle(it->second);
    if (!identity) return std::unexpected(identity.error());
    std::lock_guard lock(cache_mutex_);
    identities_.insert_or_assign(account_id, *identity);
    return std::optional<TaskSyncIdentity>(std::move(*identity));
}

Outcome<std::optional<TaskSyncIdentity>> TaskSyncIdentityStore::load_keychain_identity(std::string const& account_id) {
    auto& store = vault_.key_store();
    // An identity kept in the key store by an earlier version moves into the vault; the entry stays.
    auto bundle = store.read(cloud::kTaskSyncService, "identity-v2:" + account_id);
    if (!bundle) return std::unexpected(std::string(kStorageUnavailable));
    if (*bundle) {
        auto identity = decode_identity_bundle(**bundle);
        // Wiped before the result is looked at, so the text is cleared on the failure path too.
        crypto::wipe(**bundle);
        if (!identity) return std::unexpected(identity.error());
        // Saving also caches, so later loads end at the cache, or at the vault after a restart. If
        // the save fails the identity is not returned, and the next call starts again from the key
        // store entry, which is left in place.
        if (auto saved = save_identity_bundle(account_id, *identity); !saved) return std::unexpected(saved.error());
        return std::optional<TaskSyncIdentity>(std::move(*identity));
    }
    // The oldest form: three entries, read and never written.
    auto device = store.read(cloud::kTaskSyncService, "device-id-v1:" + account_id);
    if (!device) return std::unexpected(std::string(kStorageUnavailable));
    // The device id decides whether the oldest form is present. Without it the account counts as
    // having no identity, and the two key entries are not read; with it, both keys must be there.
    if (!*device) return std::optional<TaskSyncIdentity>();
    if (!canonical_uuid(**device)) return std::unexpected(std::string(kDeviceBindingInvalid));
    TaskSyncIdentity identity;
    identity.device_id = **device;
    // Lets one loop read both secrets. The target refers straight into identity, so each decoded
    // key lands in its own field and is wiped along with the identity if a later step fails.
    struct Legacy {
        char const* entry;
        char const* label;
        char const* unavailable;
        Key32& target;
    };
    for (auto const& legacy :
         {Legacy{"signing-ed25519-v1:", "signing",
                 "Task-sync signing credentials are unavailable. Reconnect this device to Ravelthorn Cloud.",
                 identity.signing_secret},
          Legacy{"wrapping-x25519-v1:", "wrapping",
                 "Task-sync wrapping credentials are unavailable. Reconnect this device to Ravelthorn Cloud.",
                 identity.wrapping_secret}}) {
        auto text = store.read(cloud::kTaskSyncService, legacy.entry + account_id);
        if (!text || !*text) return std::unexpected(std::string(legacy.unavailable));
        auto key = stored_key(**text, legacy.label);
        crypto::wipe(**text);
        if (!key) return std::unexpected(key.error());
        legacy.target = *key;
        crypto::wipe(*key);
    }
    if (auto saved = save_identity_bundle(account_id, identity); !saved) return std::unexpected(saved.error());
    return std::optional<TaskSyncIdentity>(std::move(identity));
}

Outcome<TaskSyncIdentity> TaskSyncIdentityStore::load_or_create_identity(std::string const& account_id) {
    // Held across the lookup and the save, so two first calls for an account end up with the same
    // secrets: the second finds what the first stored. It is taken before cache_mutex_, an order
    // that other code needing both must keep.
    std::lock_guard creating(create_mutex_);
    auto stored = load_stored_identity(account_id);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) return std::move(**stored);
    TaskSyncIdentity identity;
    crypto::secure_random_fill(identity.signing_secret);
    crypto::secure_random_fill(identity.wrapping_secret);
    // Stored before it is returned, so no caller can start using secrets that would be gone after
    // a restart.
    if (auto saved = save_identity_bundle(account_id, identity); !saved) return std::unexpected(saved.error());
    return identity;
}

Outcome<SigningKey> TaskSyncIdentityStore::load_or_create_signing_key(std::string const& account_id) {
    auto identity = load_or_create_identity(account_id);
    if (!identity) return std::unexpected(identity.error());
    return signing_key_of(*identity);
}

// An absent identity is an error here and nothing is created, since fresh secrets would not match
// a registration made with the earlier ones.
Outcome<SigningKey> TaskSyncIdentityStore::load_existing_signing_key(std::string const& account_id) {
    auto stored = load_stored_identity(account_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(std::string(kCredentialsUnavailable));
    return signing_key_of(**stored);
}

Outcome<Key32> TaskSyncIdentityStore::load_existing_wrapping_key(std::string const& account_id) {
    auto stored = load_stored_identity(account_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(std::string(kCredentialsUnavailable));
    return (*stored)->wrapping_secret;
}

// The encoded text is wiped whether or not the vault accepted it. On failure the cache keeps the
// previous identity, so it does not run ahead of the vault; on success any earlier identity of the
// account is replaced.
Outcome<void> TaskSyncIdentityStore::save_identity_bundle(std::string const& account_id,
                                                          TaskSyncIdentity const& identity) {
    auto text = encode_identity_bundle(identity);
    auto saved = vault_.set_task_sync_identity(account_id, text);
    crypto::wipe(text);
    if (!saved) return std::unexpected(saved.error());
    std::lock_guard lock(cache_mutex_);
    identities_.insert_or_assign(account_id, identity);
    return {};
}

// An identity without a device id, as load_or_create_identity first stores it, counts as not ready
// just like a missing one. The device is not registered from here.
Outcome<std::string> TaskSyncIdentityStore::required_registered_device(std::string const& account_id) {
    auto stored = load_stored_identity(account_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || !(*stored)->device_id) return std::unexpected(std::string(kNotReady));
    return *(*stored)->device_id;
}

Outcome<Key32> TaskSyncIdentityStore::load_existing_project_root_key(std::string const& account_id,
                                                                     std::string const& project) {
    if (auto valid = task_sync::validate_canonical_uuid(project); !valid) return std::unexpected(valid.error());
    {
        std::lock_guard lock(cache_mutex_);
        if (auto it = root_keys_.find(account_id + ":" + project); it != root_keys_.end()) return it->second;
    }
    auto text = vault_.key_store().read(cloud::kTaskSyncService, root_key_account(account_id, project));
    // A failed read and a missing entry give the same error. No root is created here, because a
    // new one would derive different epoch keys from those already in use.
    if (!text || !*text) return std::unexpected(std::string(kRootUnavailable));
    auto key = stored_key(**text, "project root");
    crypto::wipe(**text);
    if (!key) return std::unexpected(key.error());
    std::lock_guard lock(cache_mutex_);
    root_keys_.insert_or_assign(account_id + ":" + project, *key);
    return *key;
}

// A key already held for an epoch is not replaced. It is compared with the cache and then with the
// key store, so saving the same key again succeeds without a second write, while a different one
// is refused.
Outcome<void> TaskSyncIdentityStore::save_verified_project_epoch_key(std::string const& account_id,
                                                                     std::string const& project,
                                                                     std::uint64_t key_epoch, Key32 const& key) {
    if (auto valid = task_sync::validate_canonical_uuid(project); !valid) return std::unexpected(valid.error());
    if (auto valid = task_sync::validate_positive_uint53(key_epoch, "key epoch"); !valid)
        return std::unexpected(valid.error());
    auto const cache_key = std::make_tuple(account_id, project, key_epoch);
    {
        std::lock_guard lock(cache_mutex_);
        if (auto it = epoch_keys_.find(cache_key); it != epoch_keys_.end() && it->second != key)
            return std::unexpected(std::string(kEpochKeyDiffers));
    }
    auto& store = vault_.key_store();
    auto const entry = epoch_key_account(account_id, project, key_epoch);
    auto existing = store.read(cloud::kTaskSyncService, entry);
    // A failed read must not pass for a missing entry, or the write below could replace a
    // different key without the comparison.
    if (!existing) return std::unexpected(std::string(kStorageUnavailable));
    if (*existing) {
        auto stored = stored_key(**existing, "epoch");
        crypto::wipe(**existing);
        if (!stored) return std::unexpected(stored.error());
        if (*stored != key) return std::unexpected(std::string(kEpochKeyDiffers));
    } else {
        auto text = task_sync::encode_base64url(key);
        auto written = store.write(cloud::kTaskSyncService, entry, text);
        crypto::wipe(text);
        if (!written) return std::unexpected(std::string(kStorageUnavailable));
    }
    std::lock_guard lock(cache_mutex_);
    epoch_keys_.insert_or_assign(cache_key, key);
    return {};
}

Outcome<Key32> TaskSyncIdentityStore::load_or_create_project_root_key(std::string const& account_id,
                                                                      std::string const& project) {
    if (auto valid = task_sync::validate_canonical_uuid(project); !valid) return std::unexpected(valid.error());
    auto const cache_key = account_id + ":" + project;
    {
        std::lock_guard lock(cache_mutex_);
        if (auto it = root_keys_.find(cache_key); it != root_keys_.end()) return it->second;
    }
    auto& store = vault_.key_store();
    auto const entry = root_key_account(account_id, project);
    auto text = store.read(cloud::kTaskSyncService, entry);
    // Only an entry reported as absent leads to a new root. Going on after a failed read could
    // overwrite the existing root, and with it the means to derive the project's epoch keys again.
    if (!text) return std::unexpected(std::string(kStorageUnavailable));
    Key32 key{};
    if (*text) {
        auto stored = stored_key(**text, "project root");
        crypto::wipe(**text);
        if (!stored) return std::unexpected(stored.error());
        key = *stored;
    } else {
        crypto::secure_random_fill(key);
        auto encoded = task_sync::encode_base64url(key);
        auto written = store.write(cloud::kTaskSyncService, entry, encoded);
        crypto::wipe(encoded);
        if (!written) {
            // A root that could not be stored is dropped, because epoch keys derived from it could
            // not be derived again after a restart.
            crypto::wipe(key);
            return std::unexpected(std::string("Could not save the task-sync project root in secure system storage."));
        }
    }
    std::lock_guard lock(cache_mutex_);
    auto [it, inserted] = root_keys_.try_emplace(cache_key, key);
    crypto::wipe(key);
    return it->second;
}

// Tries the cache, then the key store entry, and derives the key from the project root only when
// the store reports no entry. A failed read ends the call without deriving, since a stored key may
// exist that differs from the derived one.
Outcome<Key32> TaskSyncIdentityStore::load_existing_project_epoch_key(std::string const& account_id,
                                                                      std::string const& project,
                                                                      std::uint64_t key_epoch) {
    if (auto valid = task_sync::validate_canonical_uuid(project); !valid) return std::unexpected(valid.error());
    if (auto valid = task_sync::validate_positive_uint53(key_epoch, "key epoch"); !valid)
        return std::unexpected(valid.error());
    constexpr char kEpochUnavailable[] =
        "The current task-board epoch key is unavailable. Reconnect this shared board before synchronizing.";
    {
        std::lock_guard lock(cache_mutex_);
        if (auto it = epoch_keys_.find(std::make_tuple(account_id, project, key_epoch)); it != epoch_keys_.end())
            return it->second;
    }
    auto text = vault_.key_store().read(cloud::kTaskSyncService, epoch_key_account(account_id, project, key_epoch));
    if (!text) return std::unexpected(std::string(kEpochUnavailable));
    Key32 key{};
    if (*text) {
        auto stored = stored_key(**text, "epoch");
        crypto::wipe(**text);
        if (!stored) return std::unexpected(stored.error());
        key = *stored;
    } else {
        // Reached when the epoch has no entry of its own. An account without the project root gets
        // the epoch message, not the root's. The derived key is cached but not written to the key
        // store, as the same root, project and epoch can produce it again.
        auto root = load_existing_project_root_key(account_id, project);
        if (!root) return std::unexpected(std::string(kEpochUnavailable));
        auto derived = task_sync::derive_epoch_key(*root, project, key_epoch);
        crypto::wipe(*root);
        if (!derived) return std::unexpected(derived.error());
        key = *derived;
        crypto::wipe(*derived);
    }
    // Another call may have cached a key for this epoch since the lookup above. An equal key is
    // fine; a different one fails this call, so two callers are not left working with different
    // keys.
    auto retained = retain_verified_project_epoch_key(account_id, project, key_epoch, key);
    if (!retained) {
        crypto::wipe(key);
        return std::unexpected(retained.error());
    }
    return key;
}

Outcome<void> TaskSyncIdentityStore::retain_verified_project_epoch_key(std::string const& account_id,
                                                                       std::string const& project,
                                                                       std::uint64_t key_epoch, Key32 const& key) {
    std::lock_guard lock(cache_mutex_);
    // try_emplace leaves an existing entry untouched, so the comparison is against the key cached
    // first. Caching K twice succeeds; caching another key after K fails and K stays.
    auto [it, inserted] = epoch_keys_.try_emplace(std::make_tuple(account_id, project, key_epoch), key);
    if (!inserted && it->second != key) return std::unexpected(std::string(kEpochKeyDiffers));
    return {};
}

Outcome<void> TaskSyncIdentityStore::delete_project_epoch_key(std::string const& account_id,
                                                              std::string const& project, std::uint64_t key_epoch) {
    if (auto valid = task_sync::validate_canonical_uuid(project); !valid) return std::unexpected(valid.error());
    if (auto valid = task_sync::validate_positive_uint53(key_epoch, "key epoch"); !valid)
        return std::unexpected(valid.error());
    // The stored entry goes first. If that fails, the cached key is kept and the call can be
    // repeated; with the order reversed, a later load would bring the key back from the store.
    if (auto removed = vault_.key_store().remove(cloud::kTaskSyncService,
                                                 epoch_key_account(account_id, project, key_epoch));
        !removed)
        return std::unexpected(std::string(kStorageUnavailable));
    std::lock_guard lock(cache_mutex_);
    if (auto it = epoch_keys_.find(std::make_tuple(account_id, project, key_epoch)); it != epoch_keys_.end()) {
        // Erasing a map entry frees its memory without clearing it, so the key is wiped
        // beforehand.
        crypto::wipe(it->second);
        epoch_keys_.erase(it);
    }
    return {};
}

// Works only from the root it is given: nothing is read, cached or stored, so keeping the key is
// up to the caller. It uses the same derivation as load_existing_project_epoch_key, and so gives
// the same key for the same root, project and epoch.
Outcome<Key32> derive_initial_owner_epoch_key_for_direct_v2(Key32 const& root_key, std::string const& project,
                                                            std::uint64_t key_epoch) {
    if (auto valid = task_sync::validate_positive_uint53(key_epoch, "key epoch"); !valid)
        return std::unexpected(valid.error());
    return task_sync::derive_epoch_key(root_key, project, key_epoch);
}

}  // namespace ravel::task_collaboration
