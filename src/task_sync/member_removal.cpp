/*
 * Checks an owner's request to remove a member and turns it into signed text. Signing goes through
 * the signature header, which validates first, so a request that breaks a rule yields an error and
 * no signature. The checks also tie the parts together: the replacement snapshot has to fit the
 * expected board position, and the removed membership may not return as a remaining editor. The
 * editor list must arrive already sorted, as nothing here sorts it.
 */
#include "task_sync/member_removal.h"

#include "core/result.h"
#include "json/json.h"
#include "task_sync/canonical_json.h"
#include "task_sync/domain_labels.h"
#include "task_sync/signatures.h"

namespace ravel::task_sync {

Outcome<void> validate_member_remove_and_rotate_header(TaskSyncV2MemberRemoveAndRotateHeader const& h) {
    for (auto const* id : {&h.project, &h.owner_account, &h.member_account, &h.owner_device, &h.target_membership,
                           &h.idempotency_key})
        if (!is_canonical_uuid(*id)) return closed_schema();
    // The removal moves the generation on by one, so the expected value has to leave room for a
    // successor within the 53-bit range. The key epoch gets the same limit. A high water of 0 is
    // accepted.
    constexpr std::uint64_t kMaxBeforeNext = kMaxUint53 - 1;
    if (h.expected_membership_generation == 0 || h.expected_key_epoch == 0 ||
        h.expected_old_high_water > kMaxUint53 || h.expected_membership_generation > kMaxBeforeNext ||
        h.expected_key_epoch > kMaxBeforeNext)
        return closed_schema();
    auto const& r = h.replacement_snapshot;
    if (!is_canonical_uuid(r.creator_device_id)) return closed_schema();
    if (!validate_frame_encoding(r.snapshot_ciphertext, FrameKind::Snapshot)) return closed_schema();
    if (!decode_32_bytes(r.state_hash, "state hash")) return closed_schema();
    if (!decode_32_bytes(r.ciphertext_sha256, "ciphertext hash")) return closed_schema();
    // The hash is taken over the ciphertext text as the record carries it.
    if (sha256_text(r.snapshot_ciphertext) != r.ciphertext_sha256) return closed_schema();
    if (!validate_positive_uint53(r.membership_generation, "membership generation") || r.high_water > kMaxUint53)
        return closed_schema();
    TRY_VOID(validate_signature(r.signature));
    TRY_VOID(validate_asset_refs(r.asset_refs));
    // With expected generation 4 and old high water 120, the snapshot must state 5 and 120 and
    // name the owner's device as creator. The addition can't overflow after the range check above.
    if (r.creator_device_id != h.owner_device || r.membership_generation != h.expected_membership_generation + 1 ||
        r.high_water != h.expected_old_high_water)
        return closed_schema();
    auto const& editors = h.remaining_editor_bootstraps;
    for (std::size_t i = 0; i < editors.size(); ++i) {
        if (!is_canonical_uuid(editors[i].membership_id) || !is_canonical_uuid(editors[i].member_account_id))
            return closed_schema();
        // Strict order between neighbours also rules out repeats anywhere in the list. An empty
        // list passes.
        if (i > 0 && !(std::string_view(editors[i - 1].membership_id) < std::string_view(editors[i].membership_id)))
            return closed_schema();
        if (editors[i].membership_id == h.target_membership) return closed_schema();
    }
    return {};
}

Outcome<Json> member_remove_and_rotate_signature_header(TaskSyncV2MemberRemoveAndRotateHeader const& h) {
    TRY_VOID(validate_member_remove_and_rotate_header(h));
    Json o = Json::object();
    o["expected_key_epoch"] = json_u64(h.expected_key_epoch);
    o["expected_membership_generation"] = json_u64(h.expected_membership_generation);
    o["expected_old_high_water"] = json_u64(h.expected_old_high_water);
    o["idempotency_key"] = h.idempotency_key;
    o["member_account"] = h.member_account;
    o["owner_account"] = h.owner_account;
    o["owner_device"] = h.owner_device;
    o["project"] = h.project;
    // The array keeps the order given, so the sort rule in validation is what makes one set of
    // editors produce one text to sign.
    Json editors = Json::array();
    for (auto const& e : h.remaining_editor_bootstraps) editors.push_back(json::write(e));
    o["remaining_editor_bootstraps"] = std::move(editors);
    o["replacement_snapshot"] = json::write(h.replacement_snapshot);
    o["schema"] = json_u64(2);
    o["target_membership"] = h.target_membership;
    o["v"] = json_u64(2);
    return o;
}

Outcome<std::string> sign_member_remove_and_rotate(Key32 const& signing_key,
                                                   TaskSyncV2MemberRemoveAndRotateHeader const& header) {
    auto object = TRY(member_remove_and_rotate_signature_header(header));
    return sign_header_object(signing_key, labels::kMemberRemoveAndRotate, object);
}

}  // namespace ravel::task_sync
