/*
 * Produces the exact JSON texts that a device signs or seals, and reads the sealed one back;
 * nothing here signs or encrypts. Since the bytes themselves are what counts, a changed key name,
 * order or number form would give a different text and break agreement with the other side. The
 * two envelope functions must change together: one writes seven members, the other accepts exactly
 * those seven and compares all but the key with the caller's expectations before it hands the key
 * out.
 */
#include "task_collaboration/proofs.h"

#include "core/text.h"
#include "json/json.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {

// Members are inserted in ascending byte order of their keys, which the
// ordered JSON object keeps.

std::string canonical_device_proof(std::string_view account_id, std::string_view challenge_id, std::string_view nonce,
                                   std::string_view signing_public_key, std::string_view wrapping_public_key) {
    Json proof = Json::object();
    proof["account_id"] = account_id;
    proof["challenge_id"] = challenge_id;
    proof["nonce"] = nonce;
    proof["signing_public_key"] = signing_public_key;
    proof["v"] = 1;
    proof["wrapping_public_key"] = wrapping_public_key;
    return dump_json(proof);
}

std::string canonical_device_native_binding_recovery_proof(std::string_view account_id, std::string_view device_id,
                                                           std::string_view challenge_id, std::string_view nonce,
                                                           std::string_view signing_public_key) {
    // This text names the device and leaves out the wrapping key, so its set of members differs
    // from that of the registration proof and neither text can pass for the other.
    Json proof = Json::object();
    proof["account_id"] = account_id;
    proof["challenge_id"] = challenge_id;
    proof["device_id"] = device_id;
    proof["nonce"] = nonce;
    proof["signing_public_key"] = signing_public_key;
    proof["v"] = 1;
    return dump_json(proof);
}

Outcome<std::string> key_envelope_plaintext(std::string_view project, std::uint64_t key_epoch,
                                            std::string_view recipient_device, std::string_view sender_device,
                                            crypto::Key32 const& epoch_key) {
    for (auto id : {project, recipient_device, sender_device})
        if (auto valid = task_sync::validate_canonical_uuid(id); !valid) return std::unexpected(valid.error());
    if (auto valid = task_sync::validate_positive_uint53(key_epoch, "key epoch"); !valid)
        return std::unexpected(valid.error());
    if (recipient_device == sender_device)
        return std::unexpected(std::string("A task-board epoch key cannot be sent to the same device."));
    Json plaintext = Json::object();
    auto key_text = task_sync::encode_base64url(epoch_key);
    plaintext["epoch_key"] = key_text;
    plaintext["key_epoch"] = key_epoch;
    plaintext["kind"] = "key-envelope";
    plaintext["project"] = project;
    plaintext["recipient_device"] = recipient_device;
    plaintext["sender_device"] = sender_device;
    plaintext["v"] = 1;
    // The returned text carries the epoch key, so wiping it after use falls to the caller.
    auto text = dump_json(plaintext);
    crypto::wipe(key_text);
    plaintext["epoch_key"] = nullptr;
    return text;
}

Outcome<crypto::Key32> parse_key_envelope_plaintext(std::string_view plaintext, std::string_view project,
                                                    std::uint64_t key_epoch, std::string_view recipient_device,
                                                    std::string_view sender_device) {
    if (!is_valid_utf8(plaintext))
        return std::unexpected(std::string("The decrypted task-board key envelope is not UTF-8."));
    // Refusing repeated keys at parsing means the member count below counts distinct names, and no
    // second value can replace one silently.
    auto parsed = parse_json(plaintext, DuplicateKeys::Reject);
    if (!parsed) return std::unexpected(std::string("The decrypted task-board key envelope is invalid."));
    auto& p = *parsed;
    // The parsed copy of the key is wiped on every way out.
    auto wipe_key = [&] {
        // The guards matter because this also runs on records that failed the shape check, where p
        // may be an array or the key a number. The reference reaches the string inside the parsed
        // value; wiping a copy would leave that one intact.
        if (p.is_object() && p.contains("epoch_key") && p["epoch_key"].is_string())
            crypto::wipe(p["epoch_key"].get_ref<std::string&>());
    };
    auto refuse = [&](std::string message) {
        wipe_key();
        return std::unexpected(std::move(message));
    };
    // The record first: exactly the seven members, each of its type.
    bool well_formed = p.is_object() && p.size() == 7;
    // Five strings here and two numbers below make up the seven, so together with the size test no
    // extra member can be present. The && chain stops at the first failure, which keeps p[key]
    // from being read on a non-object or for an absent key.
    for (auto key : {"epoch_key", "kind", "project", "recipient_device", "sender_device"})
        well_formed = well_formed && p.contains(key) && p[key].is_string();
    // Only unsigned integers pass, so -1 or 1.5 is refused before the values are read as 64-bit
    // numbers.
    for (auto key : {"key_epoch", "v"}) well_formed = well_formed && p.contains(key) && p[key].is_number_unsigned();
    if (!well_formed) return refuse("The decrypted task-board key envelope is invalid.");
    // Then what it is bound to.
    auto text = [&](char const* key) -> std::string const& { return p[key].get_ref<std::string const&>(); };
    // The reads need no further type checks after the shape test. An envelope made for epoch 4 is
    // refused here when the caller expects epoch 5, even if everything else matches.
    if (p["v"].get<std::uint64_t>() != 1 || text("kind") != "key-envelope" || text("project") != project ||
        p["key_epoch"].get<std::uint64_t>() != key_epoch || text("recipient_device") != recipient_device ||
        text("sender_device") != sender_device)
        return refuse("The decrypted task-board key envelope has unexpected bindings.");
    // The key is decoded before the wipe because text() refers to the very string that the wipe
    // clears; the result is examined only afterwards, so a failed decoding wipes as well.
    auto key = task_sync::decode_32_bytes(text("epoch_key"), "epoch key");
    wipe_key();
    if (!key) return std::unexpected(key.error());
    return *key;
}

}  // namespace ravel::task_collaboration
