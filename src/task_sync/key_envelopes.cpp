/*
 * Derives the symmetric keys and builds the signed bytes that carry an epoch key between devices.
 * Both derivations put their inputs into a canonical object, hash it behind a domain label to get
 * the salt, and expand with a second label. The header functions form a chain: validation feeds
 * the canonical map, which feeds both the associated data and, with the ciphertext hash added, the
 * signature message. Sealing therefore has to come before signing, because the signature covers
 * the hash of the finished ciphertext.
 */
#include "task_sync/key_envelopes.h"

#include "core/result.h"
#include "crypto/curve25519.h"
#include "crypto/hash.h"
#include "json/json.h"
#include "task_sync/canonical_json.h"
#include "task_sync/domain_labels.h"

namespace ravel::task_sync {

namespace {

// The label is hashed directly in front of the object text with no separator, so two devices reach
// the same salt only from byte-identical labels and canonical text.
Key32 labelled_salt(std::string_view label, std::string const& object) {
    std::string input;
    input.reserve(label.size() + object.size());
    input.append(label);
    input.append(object);
    return crypto::sha256(crypto::as_bytes(input));
}

}  // namespace

// Nothing random goes in: the same root key, project and epoch give the same key again, so a
// holder of the root key can recompute it.
Outcome<Key32> derive_epoch_key(Key32 const& root_key, std::string_view project, std::uint64_t key_epoch) {
    TRY_VOID(validate_canonical_uuid(project));
    TRY_VOID(validate_positive_uint53(key_epoch, "key epoch"));
    CanonicalMap salt_object;
    salt_object["key_epoch"] = json_u64(key_epoch);
    salt_object["project"] = value_string(project);
    // This number is part of the hashed text, so changing it changes the key of every project and
    // epoch.
    salt_object["v"] = json_u64(1);
    auto object = TRY(canonical_object(salt_object));
    Key32 salt = labelled_salt(labels::kEpochSalt, object);
    return hkdf_sha256_32(root_key, salt, crypto::as_bytes(labels::kEpochKey));
}

// X25519 gives both ends the same secret: the sender passes its own secret with the recipient's
// public key, the recipient its own secret with the sender's. Both must still pass the two device
// ids in the same roles, or the salts differ.
Outcome<Key32> derive_envelope_key(Key32 const& own_secret, std::string_view other_wrapping_public_key,
                                   std::string_view project, std::uint64_t key_epoch,
                                   std::string_view recipient_device, std::string_view sender_device) {
    TRY_VOID(validate_canonical_uuid(project));
    TRY_VOID(validate_canonical_uuid(recipient_device));
    TRY_VOID(validate_canonical_uuid(sender_device));
    TRY_VOID(validate_positive_uint53(key_epoch, "key epoch"));
    auto other = TRY(decode_32_bytes(other_wrapping_public_key, "recipient public key"));
    auto shared = crypto::x25519(own_secret, other);
    // A low-order public key makes an all-zero secret that any party could
    // compute; such a key is refused instead of deriving from it.
    if (!shared) return std::unexpected(std::string("Task-sync recipient public key is invalid."));
    crypto::Wiped<Key32> secret(*shared);
    // The optional still holds a value after this, but a wiped one, so later code must read
    // `secret.value`.
    crypto::wipe(*shared);
    CanonicalMap salt_object;
    salt_object["key_epoch"] = json_u64(key_epoch);
    salt_object["project"] = value_string(project);
    // The ids give the key a direction. Devices A and B share one X25519 result, yet an envelope
    // from A to B gets another salt, and so another key, than one from B to A.
    salt_object["recipient_device"] = value_string(recipient_device);
    salt_object["sender_device"] = value_string(sender_device);
    salt_object["v"] = json_u64(1);
    auto object = TRY(canonical_object(salt_object));
    Key32 salt = labelled_salt(labels::kEnvelopeSalt, object);
    return hkdf_sha256_32(secret.value, salt, crypto::as_bytes(labels::kEnvelopeKey));
}

Outcome<void> validate_envelope_header(EnvelopeHeader const& h) {
    TRY_VOID(validate_canonical_uuid(h.project));
    TRY_VOID(validate_canonical_uuid(h.recipient_device));
    TRY_VOID(validate_canonical_uuid(h.sender_device));
    TRY_VOID(validate_positive_uint53(h.key_epoch, "envelope key epoch"));
    if (h.schema != 1) return std::unexpected(std::string("Task-sync key-envelope header is unsupported."));
    return {};
}

Outcome<CanonicalMap> envelope_header_value(EnvelopeHeader const& h) {
    TRY_VOID(validate_envelope_header(h));
    CanonicalMap m;
    m["key_epoch"] = json_u64(h.key_epoch);
    m["project"] = value_string(h.project);
    m["recipient_device"] = value_string(h.recipient_device);
    m["schema"] = json_u64(h.schema);
    m["sender_device"] = value_string(h.sender_device);
    m["v"] = json_u64(1);
    return m;
}

// The ciphertext hash can't be part of this text, since the ciphertext is sealed with it; the hash
// joins the header only in `signed_header_input`.
Outcome<std::string> envelope_aad(EnvelopeHeader const& header) {
    auto value = TRY(envelope_header_value(header));
    auto object = TRY(canonical_object(value));
    return std::string(labels::kEnvelopeAad) + object;
}

// The map is taken by value because the hash is added to it. The hash must decode to 32 bytes, but
// its text form is what gets signed.
Outcome<std::string> signed_header_input(CanonicalMap header_object, std::string_view ciphertext_sha256) {
    TRY_VOID(decode_32_bytes(ciphertext_sha256, "ciphertext hash"));
    header_object["ciphertext_sha256"] = value_string(ciphertext_sha256);
    auto object = TRY(canonical_object(header_object));
    return std::string(labels::kEnvelopeSignature) + object;
}

Outcome<std::string> sign_envelope(Key32 const& signing_key, EnvelopeHeader const& header,
                                   std::string_view ciphertext_sha256) {
    auto object = TRY(envelope_header_value(header));
    auto message = TRY(signed_header_input(std::move(object), ciphertext_sha256));
    auto signature = crypto::ed25519_sign(signing_key, crypto::as_bytes(message));
    if (!signature) return std::unexpected(std::string("Task-sync signing key is invalid."));
    return encode_base64url(*signature);
}

// Success covers the header and the hash text. The ciphertext is not passed in, so the caller has
// to compare its real hash with `ciphertext_sha256`.
Outcome<void> verify_envelope_signature(std::string_view signing_public_key, EnvelopeHeader const& header,
                                        std::string_view ciphertext_sha256, std::string_view signature) {
    auto object = TRY(envelope_header_value(header));
    auto key = TRY(decode_32_bytes(signing_public_key, "signing public key"));
    if (!crypto::is_valid_ed25519_point(key)) return std::unexpected(std::string("Task-sync signing public key is invalid."));
    auto sig_bytes = TRY(decode_canonical_base64url(signature, "signature"));
    // The copy below writes into a fixed 64-byte array, so the length has to be settled first.
    if (sig_bytes.size() != 64) return std::unexpected(std::string("Task-sync signature must be exactly 64 bytes."));
    auto message = TRY(signed_header_input(std::move(object), ciphertext_sha256));
    crypto::Signature64 sig{};
    std::copy(sig_bytes.begin(), sig_bytes.end(), sig.begin());
    if (!crypto::ed25519_verify(key, crypto::as_bytes(message), sig))
        return std::unexpected(std::string("Task-sync signature verification failed."));
    return {};
}

}  // namespace ravel::task_sync
