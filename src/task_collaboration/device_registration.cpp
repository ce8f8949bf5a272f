/*
 * Makes this desktop known to the service as a task-sync device and returns its device id. An
 * account without a stored id is registered under its lock: keys are loaded, a challenge is
 * fetched, a signed proof is posted and the returned id is saved. An account with an id only
 * declares its protocol version, and two particular rejections lead on to recovery of the binding
 * or to a fresh registration. Recovery and registration each fetch a challenge of their own, and
 * the identity store carries keys and device id from one call to the next.
 */
#include "task_collaboration/device_registration.h"

#include <fmt/format.h>

#include "cloud/cloud_session.h"
#include "crypto/curve25519.h"
#include "json/json.h"
#include "task_collaboration/identity_store.h"
#include "task_collaboration/proofs.h"
#include "task_collaboration/wire.h"
#include "task_sync/codec.h"
#include "task_sync/domain_labels.h"

namespace ravel::task_collaboration {

namespace {

constexpr char kInvalidChallenge[] = "Ravelthorn Cloud returned an invalid task-sync challenge.";
constexpr char kInvalidDevice[] = "Ravelthorn Cloud returned an invalid task-sync device.";
constexpr char kCapabilityNotConfirmed[] = "Ravelthorn Cloud did not confirm this Desktop's task-sync-v2 capability.";
constexpr char kUnexpectedBinding[] = "Ravelthorn Cloud recovered an unexpected task-sync device binding.";
// This is compared with the message the service sends, not shown by this code. The match is exact,
// so a changed word here would turn the renewed registration below into a plain error.
constexpr char kRegisterFirst[] = "Register this native Desktop task-sync device before declaring capabilities.";

Json supported_versions() { return Json::array({kTaskSyncProtocolVersion}); }

bool only_current_version(std::vector<std::string> const& versions) {
    // Exactly one entry is accepted: an empty list fails, and so does a list that names the
    // current version beside another.
    return versions.size() == 1 && versions.front() == kTaskSyncProtocolVersion;
}

Outcome<DeviceChallenge> request_challenge(CloudRequestTarget const& target) {
    DeviceChallenge challenge;
    auto done = cloud_post(target, "/v1/task-sync/devices/challenges", Json::object(), answer_into(challenge));
    if (!done) return std::unexpected(done.error());
    // A record can be read successfully and still hold empty strings, which would give a proof
    // over nothing useful. The expiry has to be present but is not compared with the clock.
    if (challenge.challenge_id.empty() || challenge.nonce.empty() || challenge.expires_at.empty())
        return std::unexpected(std::string(kInvalidChallenge));
    return challenge;
}

// The base64url of the Ed25519 signature of label + text.
std::string prove(SigningKey const& key, std::string_view label, std::string const& text) {
    // The label goes in front of the signed text, so that a proof made for one purpose does not
    // count for another.
    std::string message(label);
    message += text;
    auto signature = crypto::ed25519_sign(key.seed, crypto::as_bytes(message));
    return signature ? task_sync::encode_base64url(*signature) : std::string();
}

// Confirms the binding of a device the service already knows. It loads the existing signing key
// and creates none, stores nothing, and on success returns the very id it was given.
Outcome<std::string> recover_task_sync_device_native_binding(CollaborationContext const& context,
                                                             CloudRequestTarget const& target,
                                                             std::string const& account_id,
                                                             std::string const& device_id) {
    // The id becomes part of the request path below, so its form is checked before any key is
    // loaded.
    if (auto valid = task_sync::validate_canonical_uuid(device_id); !valid) return std::unexpected(valid.error());
    auto key = context.identities.load_existing_signing_key(account_id);
    if (!key) return std::unexpected(key.error());
    auto const signing_public_key = task_sync::encode_base64url(key->public_key);
    auto challenge = request_challenge(target);
    if (!challenge) return std::unexpected(challenge.error());
    // The proof also covers the account id and the public key, which the body does not carry.
    auto proof_text = canonical_device_native_binding_recovery_proof(account_id, device_id, challenge->challenge_id,
                                                                     challenge->nonce, signing_public_key);
    Json body = Json::object();
    body["challenge_id"] = challenge->challenge_id;
    body["nonce"] = challenge->nonce;
    body["proof"] = prove(*key, task_sync::labels::kDeviceNativeBindingRecovery, proof_text);
    body["supported_protocol_versions"] = supported_versions();
    TaskSyncDeviceNativeBindingRecoveredWire recovered;
    auto done = cloud_post(target, fmt::format("/v1/task-sync/devices/{}/recover-native-binding", device_id), body,
                           answer_into(recovered));
    if (!done) return std::unexpected(done.error());
    // An answer for another device is refused even though the request succeeded.
    if (recovered.device_id != device_id) return std::unexpected(std::string(kUnexpectedBinding));
    if (!only_current_version(recovered.supported_protocol_versions))
        return std::unexpected(std::string(kCapabilityNotConfirmed));
    return device_id;
}

// The registration proper; the caller holds the account's registration lock.
Outcome<std::string> register_locked(CollaborationContext const& context, std::string const& account_id,
                                     std::string const& access_token) {
    auto key = context.identities.load_or_create_signing_key(account_id);
    if (!key) return std::unexpected(key.error());
    auto identity = context.identities.load_or_create_identity(account_id);
    if (!identity) return std::unexpected(identity.error());
    // The public half is derived from the stored secret each time, so the key that gets registered
    // belongs to the secret kept here.
    auto wrapping_public = crypto::x25519_public_key(identity->wrapping_secret);
    if (!wrapping_public)
        return std::unexpected(std::string("Stored task-sync wrapping key is invalid. Remove the Cloud account and connect again."));
    auto const signing_public_key = task_sync::encode_base64url(key->public_key);
    auto const wrapping_public_key = task_sync::encode_base64url(*wrapping_public);

    auto const target = context.target(access_token);
    auto challenge = request_challenge(target);
    if (!challenge) return std::unexpected(challenge.error());
    // Proof and body are built from the same encoded strings; a difference between them would make
    // the signature cover other keys than those sent.
    auto proof_text = canonical_device_proof(account_id, challenge->challenge_id, challenge->nonce, signing_public_key,
                                             wrapping_public_key);
    Json body = Json::object();
    body["challenge_id"] = challenge->challenge_id;
    body["nonce"] = challenge->nonce;
    body["signing_public_key"] = signing_public_key;
    body["wrapping_public_key"] = wrapping_public_key;
    body["proof"] = prove(*key, task_sync::labels::kDeviceProof, proof_text);
    body["supported_protocol_versions"] = supported_versions();
    CloudTaskSyncDevice device;
    auto done = cloud_post(target, "/v1/task-sync/devices", body, answer_into(device));
    if (!done) return std::unexpected(done.error());
    // Only the canonical form is stored: every later use of the device id
    // (recovery, key envelopes, operations) requires it.
    if (!task_sync::is_canonical_uuid(device.device_id)) return std::unexpected(std::string(kInvalidDevice));

    // The bundle is read again after the requests, so the save starts from what is stored now and
    // not from the copy loaded before them. Only the device id is changed.
    auto current = context.identities.load_or_create_identity(account_id);
    if (!current) return std::unexpected(current.error());
    current->device_id = device.device_id;
    if (auto saved = context.identities.save_identity_bundle(account_id, *current); !saved)
        return std::unexpected(saved.error());
    return device.device_id;
}

}  // namespace

Outcome<std::string> register_task_sync_device_for_current_native_session(CollaborationContext const& context,
                                                                          std::string const& account_id,
                                                                          std::string const& access_token) {
    // One registration of an account at a time: the keys registered and the
    // device id stored with them come from the same registration.
    auto registering = context.identities.lock_registration(account_id);
    // The lock is held until this returns, so it spans the requests and the save.
    return register_locked(context, account_id, access_token);
}

Outcome<std::string> register_ravelthorn_cloud_task_sync_device(CollaborationContext const& context) {
    auto account = context.session.connected_cloud_account();
    if (!account) return std::unexpected(account.error());
    auto token = context.session.cloud_access_token();
    if (!token) return std::unexpected(token.error());
    auto stored = context.identities.load_stored_identity(account->account_id);
    if (!stored) return std::unexpected(stored.error());
    // Covers both an account with no stored identity and one whose identity has no device id yet.
    // This first look is taken without the lock.
    if (!*stored || !(*stored)->device_id) {
        // A registration that ran meanwhile may have stored a device id:
        // that one is this desktop's device, no second one is registered.
        auto registering = context.identities.lock_registration(account->account_id);
        auto again = context.identities.load_stored_identity(account->account_id);
        if (!again) return std::unexpected(again.error());
        if (*again && (*again)->device_id) return *(*again)->device_id;
        // The lock is already held here, so the inner function is called; the public one would ask
        // for the same account's lock again.
        return register_locked(context, account->account_id, *token);
    }
    auto const device_id = *(*stored)->device_id;

    auto const target = context.target(*token);
    Json body = Json::object();
    body["supported_protocol_versions"] = supported_versions();
    TaskSyncDeviceCapabilitiesUpdatedWire updated;
    // The detailed form is needed because the branches below depend on status, code and message.
    auto declared = cloud_put_detailed(target, "/v1/task-sync/devices/capabilities", body, answer_into(updated));
    if (declared) {
        if (!only_current_version(updated.supported_protocol_versions))
            return std::unexpected(std::string(kCapabilityNotConfirmed));
        return device_id;
    }
    auto const& error = declared.error();
    if (error.kind == CloudTaskSyncRequestError::Kind::Rejected) {
        // An absent code never equals the text, so a bare 409 falls through to the general error.
        // Recovery keeps the stored device id.
        if (error.status == 409 && error.code == "TASK_SYNC_DEVICE_RECOVERY_REQUIRED")
            return recover_task_sync_device_native_binding(context, target, account->account_id, device_id);
        // The code alone is too general, so the message has to match as well. The new registration
        // overwrites the stored device id.
        if (error.status == 403 && error.code == "VALIDATION_FAILED" && error.message == kRegisterFirst)
            return register_task_sync_device_for_current_native_session(context, account->account_id, *token);
    }
    // Reached by failures other than rejections too, such as an unreachable service; the stored
    // device id stays as it was.
    return std::unexpected(error.text());
}

}  // namespace ravel::task_collaboration
