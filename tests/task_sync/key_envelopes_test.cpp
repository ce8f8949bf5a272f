/*
 * Checks how a project's epoch key travels from one device to another. derive_epoch_key makes the
 * key from a root, and derive_envelope_key gives sender and recipient the same wrapping key from
 * their X25519 pairs. The epoch key is sealed under it with the header as additional data, and the
 * sender signs the header and the frame's digest with Ed25519. On the other side the signature is
 * verified, the wrapping key derived again and the frame opened.
 */
#include <gtest/gtest.h>

#include "crypto/curve25519.h"
#include "task_sync/fixtures.h"
#include "task_sync/key_envelopes.h"

namespace ravel::task_sync {
namespace {

using namespace testing;

constexpr char kRecipient[] = "c1111111-1111-4111-8111-111111111111";
constexpr char kSender[] = "c2222222-2222-4222-8222-222222222222";

std::string x_public(Key32 const& secret) { return encode_base64url(*crypto::x25519_public_key(secret)); }
std::string ed_public(Key32 const& seed) { return encode_base64url(*crypto::ed25519_public_key(seed)); }
// Filled by position: the recipient goes before the sender, then come key epoch 3 and schema 1.
EnvelopeHeader envelope_header() { return {kProject, kRecipient, kSender, 3, 1}; }

TEST(TaskSyncKeyEnvelopes, EpochKeys) {
    Key32 root = filled_key(1);
    auto k1 = *derive_epoch_key(root, kProject, 1);
    EXPECT_EQ(*derive_epoch_key(root, kProject, 1), k1);
    // Epoch and project both enter the derivation, so changing either one gives another key.
    EXPECT_NE(*derive_epoch_key(root, kProject, 2), k1);
    EXPECT_NE(*derive_epoch_key(root, kTask, 1), k1);
    for (std::uint64_t bad : {std::uint64_t{0}, kMaxUint53 + 1})
        EXPECT_EQ(derive_epoch_key(root, kProject, bad).error(), "Task-sync key epoch is outside the uint53 range.");
    EXPECT_EQ(derive_epoch_key(root, "X", 1).error(), "Task-sync identifiers must be canonical lowercase UUIDs.");
}

TEST(TaskSyncKeyEnvelopes, EnvelopeKeysAgree) {
    Key32 sender = filled_key(2), recipient = filled_key(3);
    auto at_sender = *derive_envelope_key(sender, x_public(recipient), kProject, 3, kRecipient, kSender);
    // Each side uses its own secret and the other's public key, but both pass the device ids in
    // the same order, recipient first. Swapping the ids gives a different key, so the two must
    // agree on the roles.
    auto at_recipient = *derive_envelope_key(recipient, x_public(sender), kProject, 3, kRecipient, kSender);
    EXPECT_EQ(at_sender, at_recipient);
    EXPECT_NE(*derive_envelope_key(sender, x_public(recipient), kProject, 3, kSender, kRecipient), at_sender);
    EXPECT_EQ(derive_envelope_key(sender, x_public(recipient), kProject, 0, kRecipient, kSender).error(),
              "Task-sync key epoch is outside the uint53 range.");
    EXPECT_EQ(derive_envelope_key(sender, "AAAA", kProject, 3, kRecipient, kSender).error(),
              "Task-sync recipient public key must be exactly 32 bytes.");
    EXPECT_EQ(derive_envelope_key(sender, encode_base64url(Key32{}), kProject, 3, kRecipient, kSender).error(),
              "Task-sync recipient public key is invalid.");
}

TEST(TaskSyncKeyEnvelopes, HeaderRules) {
    auto h = envelope_header();
    // Three faults at once show the order of the checks: identifiers, then key epoch, then schema.
    // The message moves on as each fault is put right.
    h.project = "11111111-1111-4111-8111-11111111111A";
    h.key_epoch = 0;
    h.schema = 2;
    EXPECT_EQ(validate_envelope_header(h).error(), "Task-sync identifiers must be canonical lowercase UUIDs.");
    h.project = kProject;
    EXPECT_EQ(validate_envelope_header(h).error(), "Task-sync envelope key epoch is outside the uint53 range.");
    h.key_epoch = 3;
    for (std::uint8_t schema : {0, 2}) {
        h.schema = schema;
        EXPECT_EQ(validate_envelope_header(h).error(), "Task-sync key-envelope header is unsupported.");
    }
    // Both sides must build these bytes alike or the frame will not open, so the prefix line, the
    // newline and the sorted keys are fixed. The "v" in the JSON is 1 although the prefix ends in
    // v2.
    EXPECT_EQ(*envelope_aad(envelope_header()), std::string("ravelthorn-task-sync-envelope-aad-v2\n") +
                                           R"({"key_epoch":3,"project":")" + kProject + R"(","recipient_device":")" +
                                           kRecipient + R"(","schema":1,"sender_device":")" + kSender + R"(","v":1})");
}

TEST(TaskSyncKeyEnvelopes, SealSignVerifyOpen) {
    Key32 sender_wrap = filled_key(2), recipient_wrap = filled_key(3), sender_sign = filled_key(4);
    Key32 epoch_key = *derive_epoch_key(filled_key(1), kProject, 3);
    auto h = envelope_header();
    auto envelope_key = *derive_envelope_key(sender_wrap, x_public(recipient_wrap), kProject, 3, kRecipient, kSender);
    auto aad = *envelope_aad(h);
    auto frame = *seal_frame_kind(envelope_key, crypto::as_bytes(aad), epoch_key, FrameKind::KeyEnvelope);
    // The digest is taken over the frame's base64url text, not over its raw bytes.
    auto digest = sha256_text(frame);
    auto sig = *sign_envelope(sender_sign, h, digest);
    auto pub = ed_public(sender_sign);
    EXPECT_TRUE(verify_envelope_signature(pub, h, digest, sig));

    auto key_at_recipient = *derive_envelope_key(recipient_wrap, x_public(sender_wrap), kProject, 3, kRecipient, kSender);
    auto opened = open_frame_kind(key_at_recipient, crypto::as_bytes(aad), frame, FrameKind::KeyEnvelope);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), epoch_key.begin(), epoch_key.end()));
    auto other = h;
    // The key is still right here. The header differs, and since it is the additional data, the
    // frame does not open.
    other.recipient_device = kTask;
    EXPECT_EQ(open_frame_kind(key_at_recipient, crypto::as_bytes(*envelope_aad(other)), frame, FrameKind::KeyEnvelope).error(),
              "Task-sync ciphertext authentication failed.");

    std::string const failed = "Task-sync signature verification failed.";
    EXPECT_EQ(verify_envelope_signature(pub, h, sha256_text("other"), sig).error(), failed);
    EXPECT_EQ(verify_envelope_signature(ed_public(filled_key(9)), h, digest, sig).error(), failed);
    EXPECT_EQ(verify_envelope_signature(pub, other, digest, sig).error(), failed);
    EXPECT_EQ(verify_envelope_signature(pub, h, digest, encode_base64url(Bytes(63))).error(),
              "Task-sync signature must be exactly 64 bytes.");
    EXPECT_EQ(verify_envelope_signature(pub, h, digest, encode_base64url(Bytes(65))).error(),
              "Task-sync signature must be exactly 64 bytes.");
    // 64 bytes encode to 86 characters. Cutting to 85 leaves a lone final character, which cannot
    // be canonical, so the error is about encoding and not length.
    EXPECT_EQ(verify_envelope_signature(pub, h, digest, sig.substr(0, 85)).error(),
              "Task-sync signature is not canonical base64url.");
    Key32 not_point{};
    not_point[0] = 2;
    // "garbage" is no valid signature either, but the public key is checked first, so its error is
    // the one returned.
    EXPECT_EQ(verify_envelope_signature(encode_base64url(not_point), h, digest, "garbage").error(),
              "Task-sync signing public key is invalid.");
}

}  // namespace
}  // namespace ravel::task_sync
