/*
 * Delivers a shared board's epoch key to the devices that have asked for it. The batch call lists
 * the pending requests, checks them all, then passes each id to the single-request call, which
 * reads the binding and the list again and does not rely on what the batch saw. That call settles
 * generation, epoch and both devices before it loads any key. It then derives the epoch key, seals
 * it under a key worked out between the two devices, signs the sealed frame and posts it. The
 * board store is used here just to look up the local binding.
 */
#include "task_collaboration/key_distribution.h"

#include <fmt/format.h>

#include "cloud/cloud_session.h"
#include "core/text.h"
#include "json/json.h"
#include "task_collaboration/identity_store.h"
#include "task_collaboration/key_requests.h"
#include "task_collaboration/proofs.h"
#include "task_sync/codec.h"
#include "task_sync/key_envelopes.h"

namespace ravel::task_collaboration {

namespace {

// Shared by both public send paths, so a missing binding reads the same whether one request or the
// whole list was asked for.
constexpr char kNoBinding[] = "This shared-board binding is not stored locally.";

std::string key_requests_path(std::string const& project) {
    return fmt::format("/v1/task-shares/{}/key-requests", project);
}

// Fetches the whole pending list and picks one entry by id. Only the matching entry is validated,
// so a malformed neighbour does not block this delivery. An id that is not listed is reported as
// no longer pending, whatever the reason for its absence.
Outcome<TaskShareKeyRequestWire> fetch_key_request_for_owner(CloudRequestTarget const& target,
                                                             std::string const& shared_project_id,
                                                             std::string const& key_request_id) {
    // Both ids are checked before the project id becomes part of the request path.
    for (auto const* id : {&shared_project_id, &key_request_id})
        if (auto valid = task_sync::validate_canonical_uuid(*id); !valid) return std::unexpected(valid.error());
    TaskShareKeyRequestsWire listed;
    if (auto done = cloud_get(target, key_requests_path(shared_project_id), answer_into(listed)); !done)
        return std::unexpected(done.error());
    for (auto const& request : listed.requests) {
        if (request.key_request_id != key_request_id) continue;
        if (auto valid = validate_key_request_wire(request); !valid) return std::unexpected(valid.error());
        return request;
    }
    return std::unexpected(std::string("That editor key request is no longer pending."));
}

}  // namespace

// Checks the form of one entry on its own: four canonical ids, two keys that decode to 32 bytes, a
// positive epoch and a time. The decoded bytes are dropped and the request keeps its text. Whether
// the epoch is the board's current one is left to the send call.
Outcome<void> validate_key_request_wire(TaskShareKeyRequestWire const& request) {
    for (auto const* id : {&request.key_request_id, &request.membership_id, &request.member_account_id,
                           &request.recipient_device_id})
        if (auto valid = task_sync::validate_canonical_uuid(*id); !valid) return std::unexpected(valid.error());
    if (auto key = task_sync::decode_32_bytes(request.recipient_signing_public_key, "recipient signing public key"); !key)
        return std::unexpected(key.error());
    if (auto key = task_sync::decode_32_bytes(request.recipient_wrapping_public_key, "recipient wrapping public key");
        !key)
        return std::unexpected(key.error());
    if (auto valid = task_sync::validate_positive_uint53(request.key_epoch, "key epoch"); !valid)
        return std::unexpected(valid.error());
    // The time only has to be non-blank; it is not parsed, and nothing here orders requests by it.
    if (trim(request.requested_at).empty())
        return std::unexpected(std::string("Ravelthorn Cloud returned an invalid key request."));
    return {};
}

// Stops at the first failed send and returns that error instead of a count. Envelopes already
// posted stay posted: with three requests and a failure on the second, the first has been
// delivered, the third is not tried, and the caller sees the error rather than 1.
Outcome<std::uint64_t> complete_ravelthorn_cloud_task_share_pending_connections(CollaborationContext const& context,
                                                                               SharedBoardStore& boards,
                                                                               std::string const& shared_project_id) {
    if (auto valid = task_sync::validate_canonical_uuid(shared_project_id); !valid)
        return std::unexpected(valid.error());
    auto board = boards.local_board_for_share(shared_project_id);
    if (!board) return std::unexpected(board.error());
    if (!*board) return std::unexpected(std::string(kNoBinding));
    // An ordinary result here, so callers may run this for boards they do not own. The
    // single-request call treats the same condition as an error.
    if ((*board)->role != "owner" || (*board)->state != "active") return 0;
    auto token = context.session.cloud_access_token();
    if (!token) return std::unexpected(token.error());
    TaskShareKeyRequestsWire listed;
    if (auto done = cloud_get(context.target(*token), key_requests_path(shared_project_id), answer_into(listed)); !done)
        return std::unexpected(done.error());
    // Every entry is checked before the first envelope goes out, so one malformed entry ends the
    // batch with nothing sent. Just the ids are kept, because each send fetches its request
    // afresh.
    std::vector<std::string> ids;
    for (auto const& request : listed.requests) {
        if (auto valid = validate_key_request_wire(request); !valid) return std::unexpected(valid.error());
        ids.push_back(request.key_request_id);
    }
    std::uint64_t delivered = 0;
    for (auto const& id : ids) {
        if (auto sent = send_ravelthorn_cloud_task_share_key_envelope(context, boards, shared_project_id, id); !sent)
            return std::unexpected(sent.error());
        ++delivered;
    }
    return delivered;
}

// Cheap local checks come first, then the service's records, then the keys. Keep that order: a
// stale board or a changed device then ends the call before key material is in memory.
Outcome<void> send_ravelthorn_cloud_task_share_key_envelope(CollaborationContext const& context,
                                                           SharedBoardStore& boards,
                                                           std::string const& shared_project_id,
                                                           std::string const& key_request_id) {
    for (auto const* id : {&shared_project_id, &key_request_id})
        if (auto valid = task_sync::validate_canonical_uuid(*id); !valid) return std::unexpected(valid.error());
    auto stored = boards.local_board_for_share(shared_project_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(std::string(kNoBinding));
    auto const& board = **stored;
    if (board.role != "owner" || board.state != "active")
        return std::unexpected(std::string("Only the active original board owner can distribute an epoch key."));
    // The sign is tested before the casts below, because a stored -1 would turn into
    // 18446744073709551615 as an unsigned value. Zero gets past this test and is refused by the
    // positive-range checks that follow.
    if (board.membership_generation < 0)
        return std::unexpected(std::string("The local shared-board generation is invalid."));
    if (board.key_epoch < 0) return std::unexpected(std::string("The local shared-board key epoch is invalid."));
    auto const generation = static_cast<std::uint64_t>(board.membership_generation);
    auto const epoch = static_cast<std::uint64_t>(board.key_epoch);
    if (auto valid = task_sync::validate_positive_uint53(generation, "membership generation"); !valid)
        return std::unexpected(valid.error());
    if (auto valid = task_sync::validate_positive_uint53(epoch, "key epoch"); !valid)
        return std::unexpected(valid.error());
    // Distribution needs the two counters in step, as member removal raises both by one.
    // Generation 5 with epoch 5 goes on; generation 5 with epoch 4 stops here, before any request
    // is made.
    if (generation != epoch)
        return std::unexpected(std::string("The local shared-board generation and key epoch do not match."));

    auto account = context.session.connected_cloud_account();
    if (!account) return std::unexpected(account.error());
    auto sender = context.identities.required_registered_device(account->account_id);
    if (!sender) return std::unexpected(sender.error());
    auto token = context.session.cloud_access_token();
    if (!token) return std::unexpected(token.error());
    auto const target = context.target(*token);

    auto request = fetch_key_request_for_owner(target, shared_project_id, key_request_id);
    if (!request) return std::unexpected(request.error());
    // The key below is derived for the local epoch, so a request filed at epoch 4 must not be
    // answered with the key of epoch 5.
    if (request->key_epoch != epoch)
        return std::unexpected(std::string("The editor key request belongs to a different task-board epoch."));
    auto recipient = fetch_verified_participant_device(target, shared_project_id, request->recipient_device_id);
    if (!recipient) return std::unexpected(recipient.error());
    // Ties the listed request to the device's present record, so a device whose keys changed after
    // it asked gets no envelope. The keys are compared as received text, not as decoded bytes.
    if (recipient->membership_generation != generation || recipient->key_epoch != epoch ||
        recipient->wrapping_public_key != request->recipient_wrapping_public_key ||
        recipient->signing_public_key != request->recipient_signing_public_key)
        return std::unexpected(std::string("The editor device no longer has the verified current key binding."));
    // The envelope names this device as its sender, so its own record has to stand at the same
    // generation and epoch as the recipient's.
    auto own = fetch_verified_participant_device(target, shared_project_id, *sender);
    if (!own) return std::unexpected(own.error());
    if (own->membership_generation != generation || own->key_epoch != epoch)
        return std::unexpected(std::string("This owner device no longer has the verified current key binding."));

    auto root = context.identities.load_existing_project_root_key(account->account_id, shared_project_id);
    if (!root) return std::unexpected(root.error());
    auto derived = task_sync::derive_epoch_key(*root, shared_project_id, epoch);
    // Wiped before the result is looked at, so the root key is cleared when derivation fails as
    // well.
    crypto::wipe(*root);
    if (!derived) return std::unexpected(derived.error());
    // The key moves into a Wiped holder and the plain copy is cleared at once; from here on only
    // the holder is used.
    crypto::Wiped<Key32> epoch_key(*derived);
    crypto::wipe(*derived);

    auto wrapping = context.identities.load_existing_wrapping_key(account->account_id);
    if (!wrapping) return std::unexpected(wrapping.error());
    // Combines this device's wrapping key with the recipient's public one and binds the result to
    // the board, the epoch and both device ids. The recipient comes before the sender here, in the
    // header and in the plaintext; keep the three in agreement.
    auto envelope_key = task_sync::derive_envelope_key(*wrapping, recipient->wrapping_public_key, shared_project_id,
                                                       epoch, request->recipient_device_id, *sender);
    crypto::wipe(*wrapping);
    if (!envelope_key) return std::unexpected(envelope_key.error());
    crypto::Wiped<Key32> sealing_key(*envelope_key);
    crypto::wipe(*envelope_key);

    // One header feeds both the associated data and the signature, so the sealed frame and the
    // signature are bound to the same board, devices and epoch.
    task_sync::EnvelopeHeader header{shared_project_id, request->recipient_device_id, *sender, epoch, 1};
    auto plaintext =
        key_envelope_plaintext(shared_project_id, epoch, request->recipient_device_id, *sender, epoch_key.value);
    if (!plaintext) return std::unexpected(plaintext.error());
    auto aad = task_sync::envelope_aad(header);
    if (!aad) return std::unexpected(aad.error());
    auto frame = task_sync::seal_frame_kind(sealing_key.value, crypto::as_bytes(*aad), crypto::as_bytes(*plaintext),
                                            task_sync::FrameKind::KeyEnvelope);
    crypto::wipe(*plaintext);
    if (!frame) return std::unexpected(frame.error());
    // The digest is taken over the sealed frame, not the plaintext, so it can be checked without
    // the key. The signature covers this digest together with the header.
    auto const digest = task_sync::sha256_text(*frame);
    auto signing = context.identities.load_existing_signing_key(account->account_id);
    if (!signing) return std::unexpected(signing.error());
    auto signature = task_sync::sign_envelope(signing->seed, header, digest);
    if (!signature) return std::unexpected(signature.error());

    // The board is named by the path alone, and the epoch is not a field of the body; it is
    // compared in the reply instead.
    Json body = Json::object();
    body["recipient_device_id"] = request->recipient_device_id;
    body["sender_device_id"] = *sender;
    body["envelope_ciphertext"] = *frame;
    body["signature"] = *signature;
    body["ciphertext_sha256"] = digest;
    TaskSyncKeyEnvelopeUploadedWire uploaded;
    if (auto done = cloud_post(target, fmt::format("/v1/task-shares/{}/key-envelopes", shared_project_id), body,
                               answer_into(uploaded));
        !done)
        return std::unexpected(done.error());
    // A completed post is not enough: the reply must confirm the epoch the envelope was sealed
    // for, otherwise the delivery is not counted.
    if (!uploaded.ok || uploaded.key_epoch != epoch)
        return std::unexpected(std::string("Ravelthorn Cloud returned an invalid task-board key-envelope result."));
    return {};
}

}  // namespace ravel::task_collaboration
