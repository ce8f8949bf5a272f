/*
 * Supplies the key pair that identifies this installation and the registration signed with it. The
 * seed comes from the credential vault, or is drawn at random and stored there first, and the
 * public key is derived from it each time. Building a registration copies the challenge into a
 * record, signs a label followed by the canonical text of that record, and attaches the signature.
 * The JSON conversion then writes out the finished record, so it belongs after signing.
 */
#include "cloud/desktop_identity.h"

#include "core/app_info.h"
#include "crypto/curve25519.h"
#include "json/json.h"
#include "task_sync/codec.h"
#include "task_sync/domain_labels.h"

namespace ravel::cloud {

namespace {

constexpr char kDisplayName[] = "Ravelthorn Desktop";
// The platform the service knows desktops by; part of the signed bytes.
constexpr char kPlatform[] = "macos";

// A JSON string as the payload writes it: the ordinary escapes, lower-case
// \u00XX for other control characters, everything else raw.
std::string quoted(std::string const& text) {
    static char const* hex = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        // The unsigned value matters: where char is signed, a UTF-8 byte such as 0xC3 would be
        // negative, pass the test below 0x20 and index outside the hex table.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

CloudResult<DesktopIdentity> identity_of_seed(crypto::Key32 const& seed) {
    DesktopIdentity identity;
    identity.seed = seed;
    auto pub = crypto::ed25519_public_key(seed);
    if (!pub) return std::unexpected(std::string("Stored Desktop identity is invalid. Remove the Cloud account and connect again."));
    identity.public_key = *pub;
    return identity;
}

}  // namespace

CloudResult<DesktopIdentity> load_or_create_identity(CredentialVault& vault) {
    auto record = vault.load();
    if (!record) return std::unexpected(record.error());
    if (record->desktop_identity) {
        auto seed = task_sync::decode_32_bytes(*record->desktop_identity, "desktop identity");
        if (!seed)
            return std::unexpected(
                std::string("Stored Desktop identity is invalid. Remove the Cloud account and connect again."));
        // The copy into the holder must come before the wipe, or the identity would be built from
        // a cleared seed.
        crypto::Wiped<crypto::Key32> held(*seed);
        crypto::wipe(*seed);
        return identity_of_seed(held.value);
    }
    crypto::Wiped<crypto::Key32> seed;
    crypto::secure_random_fill(seed.value);
    std::string text = task_sync::encode_base64url(seed.value);
    // The change sets one field on the record that update loads itself, not on the copy read
    // above, so other fields written in between are kept.
    auto stored = vault.update([&](CloudCredentialVaultV1& r) { r.desktop_identity = text; });
    crypto::wipe(text);
    // An identity that could not be stored is not handed out, since the next start would create a
    // different one.
    if (!stored) return std::unexpected(stored.error());
    return identity_of_seed(seed.value);
}

// Every byte counts here, as the result is signed: no spaces, fixed key order, and proof_version
// as a bare number that has to equal the default in DesktopRegistration.
std::string canonical_registration_payload(std::string const& challenge_id, std::string const& nonce,
                                           std::string const& identity_public_key, std::string const& platform) {
    std::string out = "{";
    out += "\"app_version\":" + quoted(std::string(kAppVersion));
    out += ",\"challenge_id\":" + quoted(challenge_id);
    out += ",\"display_name\":" + quoted(kDisplayName);
    out += ",\"identity_public_key\":" + quoted(identity_public_key);
    out += ",\"nonce\":" + quoted(nonce);
    out += ",\"platform\":" + quoted(platform);
    out += ",\"proof_version\":1}";
    return out;
}

DesktopRegistration build_registration(DesktopIdentity const& identity, RegistrationChallenge const& challenge) {
    DesktopRegistration r;
    r.challenge_id = challenge.challenge_id;
    r.nonce = challenge.nonce;
    r.display_name = kDisplayName;
    r.platform = kPlatform;
    r.app_version = std::string(kAppVersion);
    r.identity_public_key = task_sync::encode_base64url(identity.public_key);
    // The label goes in front of the payload, which ties the signature to this one purpose.
    std::string message(task_sync::labels::kDesktopRegistration);
    message += canonical_registration_payload(r.challenge_id, r.nonce, r.identity_public_key, r.platform);
    auto signature = crypto::ed25519_sign(identity.seed, crypto::as_bytes(message));
    if (signature) r.proof = task_sync::encode_base64url(*signature);
    return r;
}

// Holds the signed values plus the proof. Changing a field between signing and this call would
// leave the proof covering other values.
Json desktop_registration_json(DesktopRegistration const& r) {
    Json out = Json::object();
    out["proof_version"] = r.proof_version;
    out["challenge_id"] = r.challenge_id;
    out["nonce"] = r.nonce;
    out["display_name"] = r.display_name;
    out["platform"] = r.platform;
    out["app_version"] = r.app_version;
    out["identity_public_key"] = r.identity_public_key;
    out["proof"] = r.proof;
    return out;
}

}  // namespace ravel::cloud
