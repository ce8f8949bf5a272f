// Identities an earlier version kept in the key store are taken into the
// vault on first use; the old entries are read, never written.
#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "cloud/credential_vault.h"
#include "cloud/key_store.h"
#include "task_collaboration/identity_store.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {
namespace {

using Entry = std::pair<std::string, std::string>;

// Pairs the service name with the account name, the key under which the fake key store files an
// entry.
Entry task_sync_entry(std::string const& account) { return {std::string(cloud::kTaskSyncService), account}; }

// Encodes 32 equal bytes as base64url, the form stored secrets take. Different fill values keep
// the signing secret (1) and the wrapping secret (2) apart.
std::string secret(std::uint8_t fill) {
    crypto::Key32 key{};
    key.fill(fill);
    return task_sync::encode_base64url(key);
}

TEST(LegacyTaskSyncIdentity, KeyStoreFormsMoveIntoTheVault) {
    struct Case {
        char const* name;
        std::map<Entry, std::string> entries;
        std::string expected;  // the device id, "none", or the refusal
    };
    std::string const device = "0b9e8f5e-3a52-4c1c-9a39-2f4f1e6c7d10";
    std::string const bundle = R"({"v":1,"device_id":")" + device + R"(","signing_secret":")" + secret(1) +
                               R"(","wrapping_secret":")" + secret(2) + "\"}";
    Case const cases[] = {
        {"nothing stored", {}, "none"},
        {"bundle in the key store", {{task_sync_entry("identity-v2:acct-1"), bundle}}, device},
        {"three legacy entries",
         {{task_sync_entry("device-id-v1:acct-1"), device},
          {task_sync_entry("signing-ed25519-v1:acct-1"), secret(1)},
          {task_sync_entry("wrapping-x25519-v1:acct-1"), secret(2)}},
         device},
        {"legacy keys without a device id", {{task_sync_entry("signing-ed25519-v1:acct-1"), secret(1)}}, "none"},
        {"legacy device id not a uuid",
         {{task_sync_entry("device-id-v1:acct-1"), "dev"}},
         "Stored task-sync device binding is invalid. Reconnect to Ravelthorn Cloud."},
        {"legacy wrapping missing",
         {{task_sync_entry("device-id-v1:acct-1"), device}, {task_sync_entry("signing-ed25519-v1:acct-1"), secret(1)}},
         "Task-sync wrapping credentials are unavailable. Reconnect this device to Ravelthorn Cloud."},
    };
    // A fresh fixture for each row keeps an identity imported by one row out of the vault of the
    // next.
    for (auto const& c : cases) {
        cloud::testing::CloudFixture f;
        for (auto const& [entry, text] : c.entries) f.store->entries[entry] = text;
        // Copied before the load, so a later comparison shows overwritten entries. A deleted one
        // is caught too, since operator[] would bring it back as an empty string.
        auto const before = f.store->entries;
        TaskSyncIdentityStore store(*f.services->vault);
        auto loaded = store.load_stored_identity("acct-1");
        // Folds the outcomes into one string: the refusal text, "none" for a successful load that
        // found nothing, or the device id. An identity without a device id gives an empty string,
        // which matches no row.
        std::string got = !loaded ? loaded.error() : !*loaded ? "none" : (*loaded)->device_id.value_or("");
        EXPECT_EQ(got, c.expected) << c.name;
        for (auto const& [entry, text] : before) EXPECT_EQ(f.store->entries[entry], text) << c.name;
        if (loaded && *loaded) {
            // A new process finds it in the vault.
            TaskSyncIdentityStore again(*f.services->vault);
            // With the row's entries gone before the second store loads, the device id can no
            // longer come from them and must have been saved in the vault by the first load.
            for (auto const& [entry, text] : c.entries) f.store->entries.erase(entry);
            EXPECT_EQ(again.load_stored_identity("acct-1").value()->device_id, device) << c.name;
        }
    }
}

}  // namespace
}  // namespace ravel::task_collaboration
