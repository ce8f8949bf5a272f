/*
 * Checks how the credential vault keeps its record in a system key store, played here by a fake.
 * The first load reads the vault entry, adds what older entries hold and caches the result; later
 * loads use the cache and changes are written through. The tests place raw text in the store
 * before the first load, then compare the record with the text written back. A second vault over
 * the same store shows what was really saved.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cloud/credential_vault.h"
#include "cloud/fake_key_store.h"

namespace ravel::cloud {
namespace {

using testing::FakeKeyStore;

std::pair<std::string, std::string> vault_key() { return {std::string(kCloudCredentialsService), "vault-v1"}; }

// A missing entry loads as an empty record without a write. Persisting it gives the version alone,
// because absent fields are left out.
TEST(CredentialVault, EmptyLoadWritesNothing) {
    FakeKeyStore store;
    CredentialVault vault(store);
    auto record = vault.load();
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, CloudCredentialVaultV1{});
    EXPECT_EQ(store.writes, 0);
    ASSERT_TRUE(vault.persist(*record));
    EXPECT_EQ(store.vault(), R"({"v":1})");
}

TEST(CredentialVault, ReadsStoredRecords) {
    struct Case {
        char const* text;
        bool ok;
    };
    // Version 7 and unknown keys are tolerated, and null counts as absent. Refused are a missing
    // version, a repeated key, 256, which is one past the 8-bit range, and an identity that is not
    // a string.
    Case const cases[] = {
        {R"({"v":7,"desktop_identity":"d","extra":true})", true},
        {R"({"v":1,"desktop_identity":null,"session_json":null})", true},
        {R"({"desktop_identity":"d"})", false},
        {R"({"v":1,"desktop_identity":"a","desktop_identity":"b"})", false},
        {R"({"v":256})", false},
        {R"({"v":1,"task_sync_identities":{"a":1}})", false},
        {"not json", false},
    };
    for (auto const& c : cases) {
        FakeKeyStore store;
        store.entries[vault_key()] = c.text;
        CredentialVault vault(store);
        auto record = vault.load();
        EXPECT_EQ(record.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(record.error(), "Stored Cloud credentials are invalid. Connect to Ravelthorn Cloud again.");
            EXPECT_FALSE(vault.load());  // nothing cached: the same failure again
        }
    }
    FakeKeyStore store;
    store.entries[vault_key()] = R"({"v":7,"desktop_identity":"d","extra":true})";
    CredentialVault vault(store);
    // Loading and saving normalizes the record: version 7 becomes 1 and the unknown key is
    // dropped.
    ASSERT_TRUE(vault.persist(*vault.load()));
    EXPECT_EQ(store.vault(), R"({"v":1,"desktop_identity":"d"})");
}

TEST(CredentialVault, TakesOverLegacyEntries) {
    FakeKeyStore store;
    store.entries[vault_key()] = R"({"v":1,"desktop_identity":"d"})";
    std::string session = R"({"account":{"account_id":"acct-1"}})";
    store.entries[{std::string(kLegacyIdentityService), "session-v1"}] = session;
    // The lookup name ends in the account id from the older session text, so the session must be
    // read before this entry can be found.
    store.entries[{std::string(kTaskSyncService), "identity-v2:acct-1"}] = "tsid";
    CredentialVault vault(store);
    auto record = vault.load();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->session_json, session);
    EXPECT_EQ(record->task_sync_identities.at("acct-1"), "tsid");
    // The found entries are merged into one record and saved in a single write.
    EXPECT_EQ(store.writes, 1);
    EXPECT_TRUE(store.entries.contains({std::string(kLegacyIdentityService), "session-v1"}));

    // A session without an account id skips the task-sync lookup.
    FakeKeyStore plain;
    plain.entries[{std::string(kLegacyIdentityService), "session-v1"}] = "not json";
    // Reading this entry would fail the load. The load succeeds, which shows that no lookup is
    // made with an empty account id.
    plain.refused.insert({std::string(kTaskSyncService), "identity-v2:"});
    CredentialVault second(plain);
    EXPECT_TRUE(second.load());
}

TEST(CredentialVault, RefusedAccessCachesNothing) {
    FakeKeyStore store;
    // One refused read among the older entries fails the whole load, so a partial record is never
    // taken for the full one.
    store.refused.insert({std::string(kLegacyIdentityService), "identity-ed25519-v1"});
    CredentialVault vault(store);
    EXPECT_EQ(vault.load().error(), "Secure system credential storage is unavailable.");
    store.refused.clear();
    // The same vault object succeeds once access is back, so the failure was not remembered.
    EXPECT_TRUE(vault.load());
    store.refuse_writes = true;
    EXPECT_EQ(vault.clear_session().error(), "Could not save Cloud credentials in secure system storage.");
}

TEST(CredentialVault, CacheServesLaterLoads) {
    FakeKeyStore store;
    store.entries[vault_key()] = R"({"v":1,"desktop_identity":"d"})";
    CredentialVault vault(store);
    ASSERT_TRUE(vault.load());
    // The entry is removed behind the vault's back; the identity can now come only from the cache.
    store.entries.erase(vault_key());
    EXPECT_EQ(vault.load()->desktop_identity, "d");
}

// Sixteen threads each add one account to the same record. If two of them changed the same old
// copy, one addition would be lost and the count would fall below 16.
TEST(CredentialVault, ConcurrentWritersKeepEveryChange) {
    FakeKeyStore store;
    CredentialVault vault(store);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] { ASSERT_TRUE(vault.set_task_sync_identity("acct-" + std::to_string(i), "id")); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(vault.load()->task_sync_identities.size(), 16u);
    // The first vault answers from memory, so a new one is needed to show that the store has all
    // the changes too.
    CredentialVault fresh(store);
    EXPECT_EQ(fresh.load()->task_sync_identities.size(), 16u);
    ASSERT_TRUE(vault.set_task_sync_identity("acct-3", "newer"));
    EXPECT_EQ(vault.load()->task_sync_identities.at("acct-3"), "newer");
    // Accounts are written in text order, which puts acct-10 right after acct-1 and before acct-2.
    EXPECT_NE(store.vault().find(R"("acct-0":"id","acct-1":"id","acct-10")"), std::string::npos);
    // Clearing succeeds even though no session was ever stored.
    ASSERT_TRUE(vault.clear_session());
}

}  // namespace
}  // namespace ravel::cloud
