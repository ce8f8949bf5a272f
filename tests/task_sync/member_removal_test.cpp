/*
 * Checks the header that removes a member and carries a replacement snapshot, first as data and
 * then as signed bytes. One builder supplies a header that passes. The first test applies a named
 * change to a new copy for each case and compares the verdict, while the second turns the header
 * into its canonical signature object, puts the label in front and signs it. Several fields depend
 * on one another, so changing one baseline value can mean changing its partner too.
 */
#include <gtest/gtest.h>

#include "task_sync/canonical_json.h"
#include "task_sync/domain_labels.h"
#include "task_sync/fixtures.h"
#include "task_sync/member_removal.h"
#include "task_sync/signatures.h"

namespace ravel::task_sync {
namespace {

using namespace testing;

constexpr char kOwner[] = "a1111111-1111-4111-8111-111111111111";
constexpr char kMember[] = "a2222222-2222-4222-8222-222222222222";
constexpr char kTarget[] = "a3333333-3333-4333-8333-333333333333";
constexpr char kKey[] = "a4444444-4444-4444-8444-444444444444";
constexpr char kEditorA[] = "b1111111-1111-4111-8111-111111111111";
constexpr char kEditorB[] = "b2222222-2222-4222-8222-222222222222";

// Baseline that validate_member_remove_and_rotate_header accepts. Its values are tied together:
// the snapshot creator is the owner device, the replacement generation is the expected one plus
// one (3 becomes 4), and both high waters are 7.
TaskSyncV2MemberRemoveAndRotateHeader removal_header() {
    TaskSyncV2MemberRemoveAndRotateHeader h;
    h.project = kProject;
    h.owner_account = kOwner;
    h.member_account = kMember;
    h.owner_device = kDevice;
    h.target_membership = kTarget;
    h.idempotency_key = kKey;
    h.expected_old_high_water = 7;
    h.expected_membership_generation = 3;
    h.expected_key_epoch = 3;
    auto& r = h.replacement_snapshot;
    r.creator_device_id = kDevice;
    r.membership_generation = 4;
    // The cases below accept a frame of 40 bytes and refuse one of 39.
    r.snapshot_ciphertext = encode_base64url(Bytes(40, 1));
    r.state_hash = asset_id(5);
    // The digest covers the base64url text of the frame, not its 40 raw bytes, so it has to be
    // computed after that text is set.
    r.ciphertext_sha256 = sha256_text(r.snapshot_ciphertext);
    // 64 bytes become 86 unpadded base64url characters, which is why 85 and 87 are refused below.
    r.signature = encode_base64url(Bytes(64, 2));
    r.high_water = 7;
    // Entries must ascend strictly by membership_id, so swapping these two or repeating the first
    // id is refused.
    h.remaining_editor_bootstraps = {{kEditorA, kOwner}, {kEditorB, kMember}};
    return h;
}

TEST(TaskSyncMemberRemoval, HeaderRules) {
    struct Case {
        char const* what;
        void (*change)(TaskSyncV2MemberRemoveAndRotateHeader&);
        bool ok;
    };
    // Where a tied value moves, a passing case moves its partner as well: "generation max" sets
    // both generations. "short frame" recomputes the digest so that the length is what fails. The
    // highest expected epoch accepted is kMaxUint53 - 1, which leaves room for one increment.
    Case const cases[] = {
        {"valid", [](auto&) {}, true},
        {"no editors", [](auto& h) { h.remaining_editor_bootstraps.clear(); }, true},
        {"generation max", [](auto& h) { h.expected_membership_generation = kMaxUint53 - 1; h.replacement_snapshot.membership_generation = kMaxUint53; }, true},
        {"generation over", [](auto& h) { h.expected_membership_generation = kMaxUint53; }, false},
        {"epoch max", [](auto& h) { h.expected_key_epoch = kMaxUint53 - 1; }, true},
        {"epoch over", [](auto& h) { h.expected_key_epoch = kMaxUint53; }, false},
        {"epoch 0", [](auto& h) { h.expected_key_epoch = 0; }, false},
        {"high water 0", [](auto& h) { h.expected_old_high_water = 0; h.replacement_snapshot.high_water = 0; }, true},
        {"same generation", [](auto& h) { h.replacement_snapshot.membership_generation = 3; }, false},
        {"other high water", [](auto& h) { h.replacement_snapshot.high_water = 8; }, false},
        {"other creator", [](auto& h) { h.replacement_snapshot.creator_device_id = kOwner; }, false},
        {"digest of other frame", [](auto& h) { h.replacement_snapshot.ciphertext_sha256 = sha256_text("x"); }, false},
        {"padded digest", [](auto& h) { h.replacement_snapshot.ciphertext_sha256 += "="; }, false},
        {"signature 85", [](auto& h) { h.replacement_snapshot.signature.pop_back(); }, false},
        {"signature 87", [](auto& h) { h.replacement_snapshot.signature += "A"; }, false},
        {"short frame", [](auto& h) { h.replacement_snapshot.snapshot_ciphertext = encode_base64url(Bytes(39)); h.replacement_snapshot.ciphertext_sha256 = sha256_text(h.replacement_snapshot.snapshot_ciphertext); }, false},
        {"editors descending", [](auto& h) { std::swap(h.remaining_editor_bootstraps[0], h.remaining_editor_bootstraps[1]); }, false},
        {"editors repeated", [](auto& h) { h.remaining_editor_bootstraps[1].membership_id = kEditorA; }, false},
        {"editor is target", [](auto& h) { h.remaining_editor_bootstraps[1].membership_id = kTarget; }, false},
        {"editor upper", [](auto& h) { h.remaining_editor_bootstraps[1].member_account_id = "A2222222-2222-4222-8222-222222222222"; }, false},
        {"key not canonical", [](auto& h) { h.idempotency_key = "{a4444444-4444-4444-8444-444444444444}"; }, false},
    };
    for (auto const& c : cases) {
        auto h = removal_header();
        c.change(h);
        auto r = validate_member_remove_and_rotate_header(h);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        // Whichever rule fails, the message is the same, so only the case label tells a maintainer
        // which rule broke.
        if (!c.ok) { EXPECT_EQ(r.error(), kClosedSchemaMessage) << c.what; }
    }
}

TEST(TaskSyncMemberRemoval, SignedMessage) {
    auto h = removal_header();
    // An empty list must still be written as [] in the signed object, not left out.
    h.remaining_editor_bootstraps.clear();
    auto object = *member_remove_and_rotate_signature_header(h);
    auto bytes = *header_bytes(labels::kMemberRemoveAndRotate, object);
    // The label is 49 bytes long and the JSON follows directly, so its opening brace sits at index
    // 49.
    EXPECT_EQ(bytes.substr(0, 49), labels::kMemberRemoveAndRotate);
    EXPECT_EQ(bytes[49], '{');
    // Keys are sorted at both levels, which is what makes these neighbours predictable enough to
    // match as one piece of text.
    EXPECT_NE(bytes.find(R"("remaining_editor_bootstraps":[],"replacement_snapshot":{"asset_refs":[],"ciphertext_sha256")"),
              std::string::npos);
    EXPECT_NE(bytes.find(R"("membership_generation":4,"signature":")"), std::string::npos);
    EXPECT_NE(bytes.find(R"(},"schema":2,"target_membership":")"), std::string::npos);

    Key32 seed = filled_key(4);
    auto sig = *sign_member_remove_and_rotate(seed, h);
    EXPECT_EQ(sig.size(), 86u);
    EXPECT_EQ(*sign_member_remove_and_rotate(seed, h), sig);
    auto changed = h;
    // The change is in the nested snapshot, so a different signature shows that the signed bytes
    // cover it.
    changed.replacement_snapshot.state_hash = asset_id(6);
    EXPECT_NE(*sign_member_remove_and_rotate(seed, changed), sig);
}

}  // namespace
}  // namespace ravel::task_sync
