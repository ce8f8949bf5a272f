/*
 * Turns operation and snapshot headers into canonical JSON and signs or verifies that text with
 * Ed25519. Both kinds take the same path: the header is validated, copied into a JSON object,
 * joined with the ciphertext hash, written canonically behind a label and passed to a shared sign
 * or verify helper. The additional data comes from the same object without the hash, so a field
 * added there changes both texts. No state is kept between calls.
 */
#include "task_sync/signatures.h"

#include <algorithm>

#include "core/result.h"
#include "crypto/curve25519.h"
#include "json/json.h"
#include "task_sync/assets.h"
#include "task_sync/canonical_json.h"
#include "task_sync/domain_labels.h"

namespace ravel::task_sync {

namespace {

Json string_array(std::vector<std::string> const& items) {
    Json a = Json::array();
    for (auto const& s : items) a.push_back(s);
    return a;
}

// Does not check the header, so callers validate it first. The key names and the fixed v of 2 are
// part of the signed text: changing one makes existing signatures fail to verify.
Json operation_object(TaskSyncV2OperationHeader const& h) {
    Json o = Json::object();
    o["actor_device"] = h.actor_device;
    o["actor_seq"] = json_u64(h.actor_seq);
    o["asset_refs"] = string_array(h.asset_refs);
    o["generation"] = json_u64(h.generation);
    o["key_epoch"] = json_u64(h.key_epoch);
    o["op_class"] = h.op_class;
    o["op_id"] = h.op_id;
    o["project"] = h.project;
    o["schema"] = json_u64(h.schema);
    o["v"] = json_u64(2);
    return o;
}

Json snapshot_object(TaskSyncV2SnapshotHeader const& h) {
    Json o = Json::object();
    o["asset_refs"] = string_array(h.asset_refs);
    o["creator_device"] = h.creator_device;
    o["high_water"] = json_u64(h.high_water);
    o["key_epoch"] = json_u64(h.key_epoch);
    o["membership_generation"] = json_u64(h.membership_generation);
    o["project"] = h.project;
    o["schema"] = json_u64(h.schema);
    o["state_hash"] = h.state_hash;
    o["v"] = json_u64(2);
    return o;
}

// Checks the decoded length as well as the text form: 64 bytes are 512 bits, hence 86 characters,
// and a 32-byte key takes 43. The decoder's own error is replaced by the closed-schema one.
Outcome<Bytes> decode_exact(std::string_view text, std::size_t size) {
    auto bytes = decode_canonical_base64url(text, "signature");
    if (!bytes || bytes->size() != size) return closed_schema();
    return std::move(*bytes);
}

}  // namespace

bool is_operation_class(std::string_view c) {
    return std::find(std::begin(kOperationClasses), std::end(kOperationClasses), c) != std::end(kOperationClasses);
}

// No separator stands between the parts: label L and object {"v":2} give L{"v":2}. Signer and
// verifier must pass the same label, since it is part of the message.
Outcome<std::string> header_bytes(std::string_view label, Json const& header_object) {
    auto text = TRY(canonicalize(header_object));
    std::string out;
    out.reserve(label.size() + text.size());
    out.append(label);
    out.append(text);
    return out;
}

// Looks at form only, without a key or message, so passing says nothing about who signed.
Outcome<void> validate_signature(std::string_view signature) {
    TRY_VOID(decode_exact(signature, 64));
    return {};
}

Outcome<std::string> sign_header_object(Key32 const& signing_key, std::string_view label, Json const& object) {
    auto message = TRY(header_bytes(label, object));
    auto signature = crypto::ed25519_sign(signing_key, crypto::as_bytes(message));
    if (!signature) return closed_schema();
    return encode_base64url(*signature);
}

Outcome<void> verify_header_object(std::string_view signing_public_key, std::string_view label, Json const& object,
                                   std::string_view signature, std::string_view failure_text) {
    auto message = TRY(header_bytes(label, object));
    auto key_bytes = TRY(decode_exact(signing_public_key, 32));
    auto sig_bytes = TRY(decode_exact(signature, 64));
    Key32 key{};
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    // Bytes that are no valid curve point count as malformed input, so they get the closed-schema
    // outcome and failure_text stays reserved for a real mismatch.
    if (!crypto::is_valid_ed25519_point(key)) return closed_schema();
    crypto::Signature64 sig{};
    std::copy(sig_bytes.begin(), sig_bytes.end(), sig.begin());
    if (!crypto::ed25519_verify(key, crypto::as_bytes(message), sig)) return std::unexpected(std::string(failure_text));
    return {};
}

Outcome<void> validate_operation_header(TaskSyncV2OperationHeader const& h) {
    if (!is_canonical_uuid(h.project) || !is_canonical_uuid(h.op_id) || !is_canonical_uuid(h.actor_device))
        return closed_schema();
    if (h.schema != 2) return closed_schema();
    // Generation and key epoch start at 1, while actor_seq has only the upper bound below, so 0
    // passes for it.
    if (h.generation == 0 || h.key_epoch == 0) return closed_schema();
    if (h.generation > kMaxUint53 || h.actor_seq > kMaxUint53 || h.key_epoch > kMaxUint53) return closed_schema();
    if (!is_operation_class(h.op_class)) return closed_schema();
    return validate_asset_refs(h.asset_refs);
}

// Leaves out the ciphertext hash because this text is an input of the encryption that produces the
// ciphertext; the hash can exist only afterwards.
Outcome<std::string> operation_aad(TaskSyncV2OperationHeader const& header) {
    TRY_VOID(validate_operation_header(header));
    return canonicalize(operation_object(header));
}

Outcome<Json> signature_header(TaskSyncV2OperationHeader const& header, std::string_view ciphertext_sha256) {
    TRY_VOID(validate_operation_header(header));
    // The decoded bytes are thrown away: decoding only proves the form, and the text itself is
    // what gets signed.
    if (!decode_32_bytes(ciphertext_sha256, "ciphertext hash")) return closed_schema();
    Json o = operation_object(header);
    o["ciphertext_sha256"] = std::string(ciphertext_sha256);
    return o;
}

Outcome<std::string> sign_operation(Key32 const& signing_key, TaskSyncV2OperationHeader const& header,
                                    std::string_view ciphertext_sha256) {
    auto object = TRY(signature_header(header, ciphertext_sha256));
    return sign_header_object(signing_key, labels::kOperationSignature, object);
}

Outcome<void> verify_operation_signature(std::string_view signing_public_key, TaskSyncV2OperationHeader const& header,
                                         std::string_view ciphertext_sha256, std::string_view signature) {
    // Rebuilds the signed object from the given header and hash, so a change to either gives a
    // different message and the check fails.
    auto object = TRY(signature_header(header, ciphertext_sha256));
    return verify_header_object(signing_public_key, labels::kOperationSignature, object, signature,
                                kSignatureVerificationFailed);
}

Outcome<void> validate_snapshot_header(TaskSyncV2SnapshotHeader const& h) {
    if (!is_canonical_uuid(h.project) || !is_canonical_uuid(h.creator_device)) return closed_schema();
    // Only the form of the state hash is checked here; comparing it with the board's content is
    // left to decode_canonical_snapshot.
    if (!decode_32_bytes(h.state_hash, "state hash")) return closed_schema();
    if (h.schema != 2) return closed_schema();
    if (h.membership_generation == 0 || h.key_epoch == 0) return closed_schema();
    if (h.membership_generation > kMaxUint53 || h.high_water > kMaxUint53 || h.key_epoch > kMaxUint53)
        return closed_schema();
    return validate_asset_refs(h.asset_refs);
}

Outcome<std::string> snapshot_aad(TaskSyncV2SnapshotHeader const& header) {
    TRY_VOID(validate_snapshot_header(header));
    return canonicalize(snapshot_object(header));
}

Outcome<Json> snapshot_signature_header(TaskSyncV2SnapshotHeader const& header, std::string_view ciphertext_sha256) {
    TRY_VOID(validate_snapshot_header(header));
    if (!decode_32_bytes(ciphertext_sha256, "ciphertext hash")) return closed_schema();
    Json o = snapshot_object(header);
    o["ciphertext_sha256"] = std::string(ciphertext_sha256);
    return o;
}

Outcome<std::string> sign_snapshot(Key32 const& signing_key, TaskSyncV2SnapshotHeader const& header,
                                   std::string_view ciphertext_sha256) {
    auto object = TRY(snapshot_signature_header(header, ciphertext_sha256));
    // The label must stay the one that verify_snapshot_signature passes.
    return sign_header_object(signing_key, labels::kSnapshotSignature, object);
}

Outcome<void> verify_snapshot_signature(std::string_view signing_public_key, TaskSyncV2SnapshotHeader const& header,
                                        std::string_view ciphertext_sha256, std::string_view signature) {
    auto object = TRY(snapshot_signature_header(header, ciphertext_sha256));
    return verify_header_object(signing_public_key, labels::kSnapshotSignature, object, signature,
                                kSnapshotSignatureVerificationFailed);
}

}  // namespace ravel::task_sync
