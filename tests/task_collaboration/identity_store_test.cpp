/*
 * Checks how the task-sync identity and the project keys are written to the vault and read back.
 * The bundle test fixes the stored text itself, and the store tests work on a vault whose entries
 * they can read, plant or make unwritable. A second store over the same vault stands for a
 * restarted process: it has nothing in memory, so whatever it returns or refuses must come from
 * the stored entries.
 */
#include "task_collaboration/identity_store.h"

#include <gtest/gtest.h>

#include "task_collaboration/collaboration_fixture.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {
namespace {

using testing::CollaborationFixture;
using testing::kAccount;
using testing::kProject;

constexpr char kInvalid[] = "Stored task-sync identity is invalid. Reconnect this device to Ravelthorn Cloud.";

TEST(TaskSyncIdentityBundle, ReadsOnlyTheStoredForm) {
    TaskSyncIdentity identity;
    identity.device_id = testing::kDevice;
    // The two secrets get different bytes so that a mix-up between them shows in the encoded text.
    identity.signing_secret.fill(1);
    identity.wrapping_secret.fill(2);
    auto text = encode_identity_bundle(identity);
    std::string const key = task_sync::encode_base64url(identity.signing_secret);
    std::string const w = task_sync::encode_base64url(identity.wrapping_secret);
    // Compared as a whole string, which fixes the member order and the absence of spaces as well
    // as the values.
    EXPECT_EQ(text, std::string(R"({"v":1,"device_id":")") + testing::kDevice + R"(","signing_secret":")" + key +
                        R"(","wrapping_secret":")" + w + R"("})");
    auto back = decode_identity_bundle(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device_id, identity.device_id);
    EXPECT_EQ(back->signing_secret, identity.signing_secret);

    struct Case {
        std::string text;
        std::string error;
    };
    // A null device id is valid, since keys exist before registration. A repeated, unknown or
    // missing member makes the whole bundle invalid, while version 2 has a text of its own. The
    // row that adds "=" to the secret shows that padded base64url is refused, with an error naming
    // the signing key.
    Case const cases[] = {
        {R"({"v":1,"device_id":null,"signing_secret":")" + key + R"(","wrapping_secret":")" + w + R"("})", ""},
        {R"({"v":2,"device_id":null,"signing_secret":")" + key + R"(","wrapping_secret":")" + w + R"("})",
         "Stored task-sync identity is unsupported. Reconnect this device to Ravelthorn Cloud."},
        {R"({"v":1,"v":1,"device_id":null,"signing_secret":")" + key + R"(","wrapping_secret":")" + w + R"("})", kInvalid},
        {R"({"v":1,"x":0,"device_id":null,"signing_secret":")" + key + R"(","wrapping_secret":")" + w + R"("})", kInvalid},
        {R"({"v":1,"device_id":null,"signing_secret":")" + key + R"("})", kInvalid},
        {R"({"v":1,"device_id":null,"signing_secret":")" + key + R"(=","wrapping_secret":")" + w + R"("})",
         "Stored task-sync signing key is invalid. Remove the Cloud account and connect again."},
        {"[]", kInvalid},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = decode_identity_bundle(c.text);
        if (c.error.empty())
            EXPECT_TRUE(read);
        else
            EXPECT_EQ(read.error(), c.error);
    }
}

TEST(TaskSyncIdentityStore, CreatesOnceStoresBeforeUseAndSurvivesANewProcess) {
    CollaborationFixture f;
    // The dereference matters: an empty vault is a successful load with no identity in it, not an
    // error.
    EXPECT_FALSE(*f.identities.load_stored_identity(kAccount));
    // This lookup must fail rather than create keys, unlike load_or_create_identity below.
    EXPECT_EQ(f.identities.load_existing_signing_key(kAccount).error(),
              "Task-sync credentials are unavailable. Reconnect this device to Ravelthorn Cloud.");
    auto created = f.identities.load_or_create_identity(kAccount);
    ASSERT_TRUE(created);
    EXPECT_FALSE(created->device_id);
    EXPECT_EQ(f.identities.required_registered_device(kAccount).error(),
              "This shared-board connection is not ready yet. Open Shared board settings once, then try again.");
    // A second store over the same vault (a new process) reads the same keys.
    TaskSyncIdentityStore again(*f.services->vault);
    auto loaded = again.load_or_create_identity(kAccount);
    ASSERT_TRUE(loaded);
    // load_or_create_identity would also succeed by making new keys, so only equality proves that
    // the stored ones were found.
    EXPECT_EQ(loaded->signing_secret, created->signing_secret);
    EXPECT_EQ(loaded->wrapping_secret, created->wrapping_secret);
}

TEST(TaskSyncIdentityStore, AFailedVaultWriteCachesNothing) {
    CollaborationFixture f;
    f.store->refuse_writes = true;
    EXPECT_FALSE(f.identities.load_or_create_identity(kAccount));
    f.store->refuse_writes = false;
    // Writes work again, yet nothing may be found. Had the store remembered the pair before the
    // failed write, it would now hand out keys that are lost at the next start.
    EXPECT_FALSE(*f.identities.load_stored_identity(kAccount));
}

TEST(TaskSyncIdentityStore, RootAndEpochKeys) {
    CollaborationFixture f;
    EXPECT_EQ(f.identities.load_existing_project_root_key(kAccount, kProject).error(),
              "The owner project root is unavailable. This board cannot be re-enabled without an existing secure "
              "owner copy.");
    Key32 root{};
    root.fill(3);
    // Planted straight into the vault, since this test has no other source for a root key. The
    // entry name spells out the account, so it must agree with kAccount.
    f.store->entries[{std::string(cloud::kTaskSyncService), std::string("root-key-v1:acct-1:") + kProject}] =
        task_sync::encode_base64url(root);
    // The same store reported the root missing a moment ago, so this also shows that a miss is not
    // remembered.
    EXPECT_EQ(*f.identities.load_existing_project_root_key(kAccount, kProject), root);

    Key32 a{}, b{};
    a.fill(4);
    b.fill(5);
    ASSERT_TRUE(f.identities.save_verified_project_epoch_key(kAccount, kProject, 2, a));
    // Saving the same key for the same epoch again succeeds, so a repeated delivery does no harm;
    // a different key for that epoch is refused.
    EXPECT_TRUE(f.identities.save_verified_project_epoch_key(kAccount, kProject, 2, a));
    EXPECT_EQ(f.identities.save_verified_project_epoch_key(kAccount, kProject, 2, b).error(),
              "A different verified task-board epoch key is already stored locally. Reconnect this shared board "
              "before continuing.");
    // The stored copy is refused as well by a new process.
    TaskSyncIdentityStore again(*f.services->vault);
    EXPECT_FALSE(again.save_verified_project_epoch_key(kAccount, kProject, 2, b));
    // The name ends in the epoch, here ":2", so keys of different epochs have separate entries.
    // The entry must still hold a after both refusals of b.
    auto const entry = std::make_pair(std::string(cloud::kTaskSyncService), std::string("epoch-key-v1:acct-1:") + kProject + ":2");
    EXPECT_EQ(f.store->entries[entry], task_sync::encode_base64url(a));
}

}  // namespace
}  // namespace ravel::task_collaboration
