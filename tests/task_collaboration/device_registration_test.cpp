/*
 * Runs device registration against a scripted cloud and judges it three ways: the returned id or
 * error text, the requests the cloud recorded, and the identity left in the store. What the store
 * holds decides the route. Without a device id the code fetches a challenge and registers, while
 * with one it first declares its capabilities, and the answer to that may lead on to recovery or
 * to a new registration. Tests script their answers before the call, and a later answer for the
 * same path replaces the fixture's default.
 */
#include "task_collaboration/device_registration.h"

#include <gtest/gtest.h>

#include <thread>

#include "crypto/curve25519.h"
#include "json/json.h"
#include "task_collaboration/collaboration_fixture.h"
#include "task_collaboration/proofs.h"
#include "task_sync/codec.h"
#include "task_sync/domain_labels.h"

namespace ravel::task_collaboration {
namespace {

using testing::CollaborationFixture;
using testing::kAccount;
using testing::kDevice;

constexpr char kChallenges[] = "/v1/task-sync/devices/challenges";
constexpr char kDevices[] = "/v1/task-sync/devices";
constexpr char kCapabilities[] = "/v1/task-sync/devices/capabilities";
constexpr char kOtherDevice[] = "5f0c2b1e-9d8a-4e7b-8c6d-1a2b3c4d5e6f";

// The path contains kDevice, so the scripted recovery answer is reached only when the code asks to
// recover the stored device id.
std::string recovery_path() { return std::string("/v1/task-sync/devices/") + kDevice + "/recover-native-binding"; }

struct RegistrationFixture : CollaborationFixture {
    RegistrationFixture() {
        // The unknown member "extra" is there on purpose: a challenge with additional members must
        // still be accepted, unlike a capability answer, where one is refused. "soon" shows that
        // expires_at need not be a readable time.
        cloud.answer(kChallenges, 200, R"({"challenge_id":"c1","nonce":"n1","expires_at":"soon","extra":true})");
        cloud.answer(kDevices, 200, std::string(R"({"device_id":")") + kDevice + R"("})");
    }
    // A failed load, a missing identity and an identity without a device id all come back as
    // nullopt, so comparing the result with an id fails for each of them.
    std::optional<std::string> stored_device() {
        auto stored = identities.load_stored_identity(kAccount);
        return stored && *stored ? (*stored)->device_id : std::nullopt;
    }
};

TEST(TaskSyncDeviceRegistration, AFreshDesktopRegistersWithASignedProof) {
    RegistrationFixture f;
    auto device = register_ravelthorn_cloud_task_sync_device(f.context);
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(*device, kDevice);
    EXPECT_EQ(f.stored_device(), kDevice);
    // A new identity has no device id whose capabilities could be declared, so this step must be
    // skipped entirely.
    EXPECT_TRUE(f.requests_to(kCapabilities).empty());

    auto sent = f.requests_to(kDevices);
    ASSERT_EQ(sent.size(), 1u);
    auto body = parse_json(sent[0].body);
    ASSERT_TRUE(body);
    std::vector<std::string> keys;
    for (auto const& [k, v] : body->items()) keys.push_back(k);
    // The comparison covers order as well as names: a member added, dropped or moved in the
    // request body fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"challenge_id", "nonce", "signing_public_key", "wrapping_public_key",
                                              "proof", "supported_protocol_versions"}));
    EXPECT_EQ((*body)["supported_protocol_versions"], Json::array({"task-sync-v2"}));
    // The proof verifies under the label and the sent signing key, and only there.
    auto signing = (*body)["signing_public_key"].get<std::string>();
    // The signed text is rebuilt from the scripted challenge values c1 and n1 and the keys in the
    // request. A proof made over another challenge or another key would therefore not verify
    // below.
    auto text = canonical_device_proof(kAccount, "c1", "n1", signing, (*body)["wrapping_public_key"].get<std::string>());
    auto signature = task_sync::decode_canonical_base64url((*body)["proof"].get<std::string>(), "proof");
    ASSERT_TRUE(signature);
    // This must stop the test before the copy, because sig holds exactly 64 bytes and a longer
    // signature would be written past its end.
    ASSERT_EQ(signature->size(), 64u);
    crypto::Signature64 sig{};
    std::copy(signature->begin(), signature->end(), sig.begin());
    auto public_key = task_sync::decode_32_bytes(signing, "signing public key");
    // The same text and signature are tried under both labels. The check must succeed for the
    // device proof label and fail for the recovery label, so that a proof made for one purpose
    // cannot serve for the other.
    for (auto label : {task_sync::labels::kDeviceProof, task_sync::labels::kDeviceNativeBindingRecovery}) {
        std::string message = std::string(label) + text;
        EXPECT_EQ(crypto::ed25519_verify(*public_key, crypto::as_bytes(message), sig),
                  label == task_sync::labels::kDeviceProof);
    }
}

TEST(TaskSyncDeviceRegistration, RefusesDeviceIdsOutsideTheCanonicalFormAndKeepsTheKeys) {
    RegistrationFixture f;
    // The id is a well-formed UUID in upper case. It must be refused rather than converted to
    // lower case.
    f.cloud.answer(kDevices, 200, R"({"device_id":"0B9E8F5E-3A52-4C1C-9A39-2F4F1E6C7D10"})");
    auto device = register_ravelthorn_cloud_task_sync_device(f.context);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), "Ravelthorn Cloud returned an invalid task-sync device.");
    // The keys are already in the store although registration failed, and the device id is still
    // unset. That state is what lets a later call try again.
    auto stored = f.identities.load_stored_identity(kAccount);
    ASSERT_TRUE(stored && *stored);
    EXPECT_FALSE((*stored)->device_id);
    auto keys = (*stored)->signing_secret;

    // The next call registers again with the same keys.
    f.cloud.answer(kDevices, 200, std::string(R"({"device_id":")") + kDevice + R"("})");
    ASSERT_TRUE(register_ravelthorn_cloud_task_sync_device(f.context));
    // Equal secrets show that the retry reused the stored pair instead of generating a new one.
    EXPECT_EQ((*f.identities.load_stored_identity(kAccount))->signing_secret, keys);
}

TEST(TaskSyncDeviceRegistration, FollowsTheCapabilityAnswer) {
    std::string const reject_text = "Ravelthorn Cloud rejected the task-sync request";
    struct Case {
        char const* name;
        int status;
        std::string body;
        std::string expected;  // a device id, or the error text
        // Differs from kDevice only in the row that registers anew; failed rows must leave the
        // stored id as it was.
        std::string stored_after;
    };
    std::string const ok_recovered =
        std::string(R"({"device_id":")") + kDevice + R"(","supported_protocol_versions":["task-sync-v2"]})";
    // Error code and message both matter in these rows. VALIDATION_FAILED leads to a new
    // registration with the "Register this native Desktop" message, but is reported as an error
    // with "Nope.". A 409 leads to recovery only with the recovery code. The confirmed version
    // list must be exactly one entry, so an added task-sync-v3 is refused just like an empty list.
    Case const cases[] = {
        {"confirmed", 200, R"({"supported_protocol_versions":["task-sync-v2"]})", kDevice, kDevice},
        {"a second version", 200, R"({"supported_protocol_versions":["task-sync-v2","task-sync-v3"]})",
         "Ravelthorn Cloud did not confirm this Desktop's task-sync-v2 capability.", kDevice},
        {"no version", 200, R"({"supported_protocol_versions":[]})",
         "Ravelthorn Cloud did not confirm this Desktop's task-sync-v2 capability.", kDevice},
        {"an unknown member", 200, R"({"supported_protocol_versions":["task-sync-v2"],"x":1})",
         "Ravelthorn Cloud returned an invalid task-sync response.", kDevice},
        {"recovery", 409, R"({"error":{"code":"TASK_SYNC_DEVICE_RECOVERY_REQUIRED","message":"m"}})", kDevice, kDevice},
        {"another conflict", 409, R"({"error":{"code":"OTHER","message":"m"}})",
         reject_text + " (OTHER, HTTP 409): m", kDevice},
        {"register first", 403,
         R"({"error":{"code":"VALIDATION_FAILED","message":"Register this native Desktop task-sync device before declaring capabilities."}})",
         kOtherDevice, kOtherDevice},
        {"another validation", 403, R"({"error":{"code":"VALIDATION_FAILED","message":"Nope."}})",
         reject_text + " (VALIDATION_FAILED, HTTP 403): Nope.", kDevice},
    };
    // Recovery and registration are both scripted to succeed in every row, with different ids. The
    // id that comes back therefore tells which route was taken: kDevice for confirmation or
    // recovery, kOtherDevice for a new registration.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RegistrationFixture f;
        f.store_identity();
        f.cloud.answer(kCapabilities, c.status, c.body);
        f.cloud.answer(recovery_path(), 200, ok_recovered);
        f.cloud.answer(kDevices, 200, std::string(R"({"device_id":")") + kOtherDevice + R"("})");
        auto device = register_ravelthorn_cloud_task_sync_device(f.context);
        EXPECT_EQ(device ? *device : device.error(), c.expected);
        EXPECT_EQ(f.stored_device(), c.stored_after);
        // One request is expected even after recovery or a new registration: neither route
        // declares the capabilities a second time.
        EXPECT_EQ(f.requests_to(kCapabilities).size(), 1u);
        EXPECT_EQ(f.requests_to(kCapabilities).at(0).method, "PUT");
    }
}

TEST(TaskSyncDeviceRegistration, RecoveryMustNameTheStoredDeviceExactly) {
    RegistrationFixture f;
    f.store_identity();
    // The message is empty here, so the error code alone has to start the recovery.
    f.cloud.answer(kCapabilities, 409, R"({"error":{"code":"TASK_SYNC_DEVICE_RECOVERY_REQUIRED","message":""}})");
    f.cloud.answer(recovery_path(), 200,
                   R"({"device_id":"0B9E8F5E-3A52-4C1C-9A39-2F4F1E6C7D10","supported_protocol_versions":["task-sync-v2"]})");
    auto device = register_ravelthorn_cloud_task_sync_device(f.context);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), "Ravelthorn Cloud recovered an unexpected task-sync device binding.");
    // The recovery proof carries no wrapping key and names the device.
    auto body = parse_json(f.requests_to(recovery_path()).at(0).body);
    ASSERT_TRUE(body);
    EXPECT_FALSE(body->contains("wrapping_public_key"));
    // A refused recovery must not overwrite the stored id.
    EXPECT_EQ(f.stored_device(), kDevice);
}

TEST(TaskSyncDeviceRegistration, AChallengeWithABlankMemberIsRefused) {
    RegistrationFixture f;
    // All three members are present, but expires_at is empty, and that alone makes the challenge
    // invalid.
    f.cloud.answer(kChallenges, 200, R"({"challenge_id":"c1","nonce":"n1","expires_at":""})");
    EXPECT_EQ(register_ravelthorn_cloud_task_sync_device(f.context).error(),
              "Ravelthorn Cloud returned an invalid task-sync challenge.");
    // The refusal has to come before anything is signed and sent for registration.
    EXPECT_TRUE(f.requests_to(kDevices).empty());
}

TEST(TaskSyncDeviceRegistration, ConcurrentFirstRegistrationsAgreeOnOneDevice) {
    RegistrationFixture f;
    // Slow answers make the four calls overlap. Without the delay the first could finish before
    // the others start, and the race would go untested.
    f.cloud.delay(std::chrono::milliseconds(20));
    // Sized before the threads start, so each thread writes its own element without a lock and no
    // reallocation can move the elements.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            auto device = register_ravelthorn_cloud_task_sync_device(f.context);
            results[i] = device ? *device : device.error();
        });
    // The joins must come before results is read; until then the threads may still be writing to
    // it.
    for (auto& t : threads) t.join();
    for (auto const& r : results) EXPECT_EQ(r, kDevice);
    // Four callers but one registration: the others must end up with the first caller's result
    // instead of registering devices of their own.
    EXPECT_EQ(f.requests_to(kDevices).size(), 1u);
    // The stored keys are the keys that were registered.
    auto sent = parse_json(f.requests_to(kDevices).at(0).body);
    auto key = f.identities.load_existing_signing_key(kAccount);
    ASSERT_TRUE(sent && key);
    EXPECT_EQ((*sent)["signing_public_key"], task_sync::encode_base64url(key->public_key));
}

TEST(TaskSyncDeviceRegistration, SignedOutIsTheSessionText) {
    // A plain cloud fixture, without the signed-in session that the other tests rely on. It is
    // declared first so that it outlives the identity store and the context built on it.
    cloud::testing::CloudFixture bare;
    TaskSyncIdentityStore identities(*bare.services->vault);
    CollaborationContext context{*bare.services->session, identities};
    EXPECT_EQ(register_ravelthorn_cloud_task_sync_device(context).error(),
              "Connect to Ravelthorn Cloud before using collaboration.");
}

}  // namespace
}  // namespace ravel::task_collaboration
