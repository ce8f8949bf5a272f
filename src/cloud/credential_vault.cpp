/*
 * Keeps the cloud credentials as one JSON text in a single key store entry, with a decoded copy in
 * cache_. Reads come from the cache once it is filled; changes edit a copy of the record, write it
 * to the store and only then replace the cache. The first load also takes over values from older,
 * separate entries. change_mutex_ covers a whole load or change and is taken before cache_mutex_,
 * which is held just long enough to copy the record.
 */
#include "cloud/credential_vault.h"

#include "json/json.h"

namespace ravel::cloud {

namespace {

constexpr char kUnavailable[] = "Secure system credential storage is unavailable.";
constexpr char kInvalid[] = "Stored Cloud credentials are invalid. Connect to Ravelthorn Cloud again.";
constexpr char kSaveFailed[] = "Could not save Cloud credentials in secure system storage.";

// The account id of a stored session text, when it has one.
std::optional<std::string> session_account_id(std::string const& session_json) {
    // Any text of another shape gives nullopt instead of an error, so load_locked merely skips the
    // task sync lookup for it.
    auto parsed = parse_json(session_json);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto account = parsed->find("account");
    if (account == parsed->end() || !account->is_object()) return std::nullopt;
    auto id = account->find("account_id");
    if (id == account->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

}  // namespace

std::string encode_vault(CloudCredentialVaultV1 const& record) {
    Json out = Json::object();
    out["v"] = record.v;
    // Missing values are left out rather than written as null. The session is itself JSON text
    // stored as a string, so it appears escaped inside this object.
    if (record.desktop_identity) out["desktop_identity"] = *record.desktop_identity;
    if (record.session_json) out["session_json"] = *record.session_json;
    if (!record.task_sync_identities.empty()) {
        Json ids = Json::object();
        for (auto const& [account, identity] : record.task_sync_identities) ids[account] = identity;
        out["task_sync_identities"] = std::move(ids);
    }
    return dump_json(out);
}

std::optional<CloudCredentialVaultV1> decode_vault(std::string_view text) {
    // Repeated keys are kept so that the loop below can see and refuse them.
    auto parsed = parse_json(text, DuplicateKeys::KeepAll);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    CloudCredentialVaultV1 record;
    bool seen[4] = {false, false, false, false};
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        auto const& key = it.key();
        auto const& value = it.value();
        int index = key == "v" ? 0 : key == "desktop_identity" ? 1 : key == "session_json" ? 2
                  : key == "task_sync_identities" ? 3 : -1;
        // As the record has no place for such members, the next persist writes the entry without
        // them.
        if (index < 0) continue;  // other members are ignored
        if (seen[index]) return std::nullopt;
        // Set before the null test, so a null followed by a second value for the same key is
        // refused too.
        seen[index] = true;
        if (index == 0) {
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 255) return std::nullopt;
        } else if (index == 1 || index == 2) {
            if (value.is_null()) continue;
            if (!value.is_string()) return std::nullopt;
            (index == 1 ? record.desktop_identity : record.session_json) = value.get<std::string>();
        } else {
            if (!value.is_object()) return std::nullopt;
            for (auto entry = value.begin(); entry != value.end(); ++entry) {
                if (!entry.value().is_string()) return std::nullopt;
                // Account ids are not checked for repeats, unlike the outer keys; the entry met
                // last wins.
                record.task_sync_identities[entry.key()] = entry.value().get<std::string>();
            }
        }
    }
    if (!seen[0]) return std::nullopt;
    record.v = 1;  // whatever version was stored, it is written back as 1
    return record;
}

CredentialVault::CredentialVault(KeyStore& store) : store_(store) {}

CloudResult<std::optional<std::string>> CredentialVault::read_legacy(std::string_view service,
                                                                     std::string const& account) {
    // A missing entry is a success with an empty optional; only a failing store becomes an error.
    auto read = store_.read(service, account);
    if (!read) return std::unexpected(std::string(kUnavailable));
    return std::move(*read);
}

CloudResult<CloudCredentialVaultV1> CredentialVault::load() {
    {
        // The quick path needs only the cache lock, so readers do not wait for a change being
        // written. With an empty cache, several callers may pass this block; change_mutex_ lets
        // them through singly and load_locked checks the cache again.
        std::lock_guard lock(cache_mutex_);
        if (cache_) return *cache_;
    }
    std::lock_guard change(change_mutex_);
    return load_locked();
}

// Must be called with change_mutex_ held. An error leaves the cache empty, so the next call reads
// the store again.
CloudResult<CloudCredentialVaultV1> CredentialVault::load_locked() {
    {
        std::lock_guard lock(cache_mutex_);
        if (cache_) return *cache_;
    }
    auto stored = store_.read(kCloudCredentialsService, kVaultAccount);
    if (!stored) return std::unexpected(std::string(kUnavailable));
    // With no entry in the store, the default record is used and the lookups below still run.
    CloudCredentialVaultV1 record;
    if (*stored) {
        auto decoded = decode_vault(**stored);
        if (!decoded) return std::unexpected(std::string(kInvalid));
        record = std::move(*decoded);
    }
    bool changed = false;
    if (!record.desktop_identity) {
        auto legacy = read_legacy(kLegacyIdentityService, "identity-ed25519-v1");
        if (!legacy) return std::unexpected(legacy.error());
        if (*legacy) {
            record.desktop_identity = std::move(**legacy);
            changed = true;
        }
    }
    if (!record.session_json) {
        auto legacy = read_legacy(kLegacyIdentityService, "session-v1");
        if (!legacy) return std::unexpected(legacy.error());
        if (*legacy) {
            record.session_json = std::move(**legacy);
            changed = true;
        }
    }
    // Has to follow the session lookup, since the account id comes from the session text. For the
    // account "a1" the entry read is "identity-v2:a1".
    if (record.session_json) {
        if (auto account = session_account_id(*record.session_json);
            account && !record.task_sync_identities.contains(*account)) {
            auto legacy = read_legacy(kTaskSyncService, "identity-v2:" + *account);
            if (!legacy) return std::unexpected(legacy.error());
            if (*legacy) {
                record.task_sync_identities[*account] = std::move(**legacy);
                changed = true;
            }
        }
    }
    // persist also fills the cache, so this branch returns without doing so. If the write fails,
    // the values taken over are not cached and the load reports the error.
    if (changed) {
        auto persisted = persist(record);
        if (!persisted) return std::unexpected(persisted.error());
        return record;
    }
    std::lock_guard lock(cache_mutex_);
    cache_ = record;
    return record;
}

CloudResult<void> CredentialVault::persist(CloudCredentialVaultV1 const& record) {
    auto text = encode_vault(record);
    // The store is written first: when that fails, the cache keeps the record that matches the
    // store.
    if (!store_.write(kCloudCredentialsService, kVaultAccount, text)) return std::unexpected(std::string(kSaveFailed));
    std::lock_guard lock(cache_mutex_);
    cache_ = record;
    return {};
}

CloudResult<void> CredentialVault::update(std::function<void(CloudCredentialVaultV1&)> const& change) {
    std::lock_guard lock(change_mutex_);
    auto record = load_locked();
    if (!record) return std::unexpected(record.error());
    // The callback edits a copy while change_mutex_ is held, so no other change can come between
    // reading and writing. It should do no more than edit the record it is given.
    change(*record);
    return persist(*record);
}

CloudResult<bool> CredentialVault::update_if(std::function<bool(CloudCredentialVaultV1&)> const& change) {
    std::lock_guard lock(change_mutex_);
    auto record = load_locked();
    if (!record) return std::unexpected(record.error());
    // False means that the callback declined: nothing is written and edits to the copy are
    // dropped. CloudSession::refresh relies on this to tell a sign-out from a storage error.
    if (!change(*record)) return false;
    auto persisted = persist(*record);
    if (!persisted) return std::unexpected(persisted.error());
    return true;
}

CloudResult<void> CredentialVault::clear_session() {
    // Only the session goes; the desktop identity and the task sync identities stay in the entry.
    return update([](CloudCredentialVaultV1& r) { r.session_json.reset(); });
}

CloudResult<void> CredentialVault::set_task_sync_identity(std::string const& account_id, std::string const& identity) {
    return update([&](CloudCredentialVaultV1& r) { r.task_sync_identities[account_id] = identity; });
}

}  // namespace ravel::cloud
