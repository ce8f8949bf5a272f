/*
 * Covers the path from an operation or snapshot header to its signature and to the additional data
 * of its encrypted frame. A header is validated, turned into canonical JSON, and then either used
 * as it is for additional data or extended with the ciphertext hash and prefixed with a label for
 * signing. The tests keep two kinds of failure apart: malformed input gives the closed-schema
 * message, while well-formed input that does not match gives a verification error. Two small
 * builders supply the valid headers that the tests alter.
 */
#include <gtest/gtest.h>

#include <set>

#include "crypto/curve25519.h"
#include "task_sync/canonical_json.h"
#include "task_sync/domain_labels.h"
#include "task_sync/fixtures.h"
#include "task_sync/signatures.h"

namespace ravel::task_sync {
namespace {

using namespace testing;

// Valid baseline with actor_seq 0 and with generation and key epoch at 1, the lowest values the
// rules accept.
TaskSyncV2OperationHeader op_header() {
    return {kProject, kOp, kDevice, "task.create", {}, 0, 1, 1, 2};
}
TaskSyncV2SnapshotHeader snap_header() { return {kProject, kDevice, asset_id(1), {}, 0, 1, 1, 2}; }
std::string public_key_text(Key32 const& seed) { return encode_base64url(*crypto::ed25519_public_key(seed)); }

TEST(TaskSyncSignatures, LabelsAreDistinct) {
    // A set drops duplicates, so equal sizes mean that no two labels are the same.
    std::set<std::string_view> seen(std::begin(labels::kAll), std::end(labels::kAll));
    EXPECT_EQ(seen.size(), std::size(labels::kAll));
    for (auto l : labels::kAll) {
        EXPECT_TRUE(l.starts_with("ravelthorn-"));
        // Compares two booleans, so it demands a trailing newline on every label but
        // kDesktopRegistration and also demands that this one has none.
        EXPECT_EQ(l.ends_with('\n'), l != labels::kDesktopRegistration);
    }
}

TEST(TaskSyncSignatures, OperationHeaderRules) {
    struct Case {
        char const* what;
        void (*change)(TaskSyncV2OperationHeader&);
        bool ok;
    };
    // Counters have different floors: actor_seq may be 0, but generation and key epoch may not.
    // Refs must be strictly ascending, and "refs ascending" sorts them itself so that it does not
    // depend on the text order asset_id yields.
    Case const cases[] = {
        {"seq 0", [](auto&) {}, true},
        {"generation 0", [](auto& h) { h.generation = 0; }, false},
        {"epoch 0", [](auto& h) { h.key_epoch = 0; }, false},
        {"max counters", [](auto& h) { h.generation = h.key_epoch = h.actor_seq = kMaxUint53; }, true},
        {"generation over", [](auto& h) { h.generation = kMaxUint53 + 1; }, false},
        {"seq over", [](auto& h) { h.actor_seq = kMaxUint53 + 1; }, false},
        {"class case", [](auto& h) { h.op_class = "Task.create"; }, false},
        {"class blank", [](auto& h) { h.op_class = "task.create "; }, false},
        {"class unknown", [](auto& h) { h.op_class = "task.move"; }, false},
        {"upper id", [](auto& h) { h.actor_device = "44444444-4444-4444-8444-44444444444A"; }, false},
        {"schema 1", [](auto& h) { h.schema = 1; }, false},
        {"refs repeated", [](auto& h) { h.asset_refs = {asset_id(1), asset_id(1)}; }, false},
        {"refs ascending", [](auto& h) { h.asset_refs = {asset_id(1), asset_id(2)}; std::sort(h.asset_refs.begin(), h.asset_refs.end()); }, true},
    };
    for (auto const& c : cases) {
        auto h = op_header();
        c.change(h);
        auto r = validate_operation_header(h);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (!c.ok) { EXPECT_EQ(r.error(), kClosedSchemaMessage); }
    }
    auto snap = snap_header();
    EXPECT_TRUE(validate_snapshot_header(snap));
    // A 32-byte hash takes exactly 43 unpadded characters, so 42, 44 and a padded 43 are refused.
    for (std::string bad : {std::string(42, 'A'), std::string(44, 'A'), std::string(43, 'A') + "="}) {
        snap.state_hash = bad;
        EXPECT_FALSE(validate_snapshot_header(snap));
    }
}

TEST(TaskSyncSignatures, AdditionalDataHasNoLabelOrHash) {
    // The additional data goes into encryption, before any ciphertext exists, so it cannot hold
    // the ciphertext hash. Only the signed header adds that.
    auto aad = *operation_aad(op_header());
    EXPECT_EQ(aad, std::string(R"({"actor_device":")") + kDevice + R"(","actor_seq":0,"asset_refs":[],"generation":1,)"
                       R"("key_epoch":1,"op_class":"task.create","op_id":")" + kOp + R"(","project":")" + kProject +
                       R"(","schema":2,"v":2})");
    auto snap = *snapshot_aad(snap_header());
    EXPECT_TRUE(snap.starts_with(R"({"asset_refs":[],"creator_device":)"));
    EXPECT_EQ(snap.find("ciphertext_sha256"), std::string::npos);
}

TEST(TaskSyncSignatures, SignedMessageLayout) {
    auto hash = asset_id(7);
    auto op = *header_bytes(labels::kOperationSignature, *signature_header(op_header(), hash));
    // The label takes 27 bytes here and 33 for snapshots, and the JSON object follows with nothing
    // in between.
    EXPECT_EQ(op.substr(0, 27), labels::kOperationSignature);
    EXPECT_EQ(op[27], '{');
    // The hash is placed by sorted key order, between asset_refs and generation, not appended at
    // the end.
    EXPECT_NE(op.find(R"("asset_refs":[],"ciphertext_sha256":")" + hash + R"(","generation")"), std::string::npos);
    auto snap = *header_bytes(labels::kSnapshotSignature, *snapshot_signature_header(snap_header(), hash));
    EXPECT_EQ(snap.substr(0, 33), labels::kSnapshotSignature);
    EXPECT_NE(snap.find(R"("ciphertext_sha256":")" + hash + R"(","creator_device")"), std::string::npos);
}

TEST(TaskSyncSignatures, SignAndVerify) {
    Key32 seed = filled_key(11), other_seed = filled_key(12);
    auto pub = public_key_text(seed);
    auto hash = asset_id(7);
    auto sig = sign_operation(seed, op_header(), hash);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), 86u);
    EXPECT_EQ(*sign_operation(seed, op_header(), hash), *sig);  // deterministic
    EXPECT_TRUE(verify_operation_signature(pub, op_header(), hash, *sig));

    auto changed = op_header();
    changed.actor_seq = 1;
    // Well-formed input that differs from what was signed, be it the header, the hash or the key,
    // fails as a verification error.
    EXPECT_EQ(verify_operation_signature(pub, changed, hash, *sig).error(), kSignatureVerificationFailed);
    EXPECT_EQ(verify_operation_signature(pub, op_header(), asset_id(8), *sig).error(), kSignatureVerificationFailed);
    EXPECT_EQ(verify_operation_signature(public_key_text(other_seed), op_header(), hash, *sig).error(),
              kSignatureVerificationFailed);
    // From here the inputs are malformed, and the error changes to the closed-schema message: a
    // key of 44 characters, then a signature of 85.
    EXPECT_EQ(verify_operation_signature(std::string(44, 'A'), op_header(), hash, *sig).error(), kClosedSchemaMessage);
    EXPECT_EQ(verify_operation_signature(pub, op_header(), hash, sig->substr(0, 85)).error(), kClosedSchemaMessage);
    // The length is right at 43, but the last character carries only four data bits. B is 000001
    // in base64url, so its two spare bits are not zero and the text is not canonical.
    EXPECT_EQ(verify_operation_signature(pub, op_header(), std::string(42, 'A') + "B", *sig).error(),
              kClosedSchemaMessage);
    EXPECT_EQ(sign_operation(seed, op_header(), std::string(42, 'A') + "B").error(), kClosedSchemaMessage);
    // y = 2 decodes to no curve point.
    Key32 not_point{};
    // Ed25519 encodes y with the low byte first, so this byte alone makes y = 2. The text has a
    // valid length, so the key is refused for its value and not for its form.
    not_point[0] = 2;
    EXPECT_EQ(verify_operation_signature(encode_base64url(not_point), op_header(), hash, *sig).error(),
              kClosedSchemaMessage);

    // The same header object signed under the other label does not verify.
    auto snap_sig = *sign_snapshot(seed, snap_header(), hash);
    EXPECT_TRUE(verify_snapshot_signature(pub, snap_header(), hash, snap_sig));
    auto object = *snapshot_signature_header(snap_header(), hash);
    // Seed and object match the snapshot signature accepted just above, so the label is the only
    // difference that can make this one fail.
    auto cross = *sign_header_object(seed, labels::kOperationSignature, object);
    EXPECT_EQ(verify_snapshot_signature(pub, snap_header(), hash, cross).error(), kSnapshotSignatureVerificationFailed);
    EXPECT_TRUE(validate_signature(*sig));
    EXPECT_FALSE(validate_signature(sig->substr(0, 85)));
}

TEST(TaskSyncSignatures, FrameOpensOnlyWithItsHeader) {
    Key32 key = filled_key(3);
    auto header = snap_header();
    auto aad = *snapshot_aad(header);
    auto frame = *seal_frame_kind(key, crypto::as_bytes(aad), crypto::as_bytes("{}"), FrameKind::Snapshot);
    // Raising the high water from 0 to 1 changes the additional data while key and frame stay the
    // same, so opening must fail authentication.
    header.high_water = 1;
    EXPECT_EQ(open_frame_kind(key, crypto::as_bytes(*snapshot_aad(header)), frame, FrameKind::Snapshot).error(),
              "Task-sync ciphertext authentication failed.");
}

}  // namespace
}  // namespace ravel::task_sync
