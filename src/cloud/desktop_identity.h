// The installation's long-lived Ed25519 identity and the signed
// registration it presents at every sign-in.
#pragma once

#include <string>

#include "cloud/credential_vault.h"
#include "crypto/bytes.h"
#include "json/json_fwd.h"

namespace ravel::cloud {

/// The service's challenge, received with the sign-in start.
struct RegistrationChallenge {
    std::string challenge_id;
    std::string nonce;
    std::string proof_domain;
};

/// The signed registration sent with the exchange.
struct DesktopRegistration {
    std::uint8_t proof_version = 1;
    std::string challenge_id;
    std::string nonce;
    std::string display_name;
    std::string platform;
    std::string app_version;
    std::string identity_public_key;
    std::string proof;
};

/// The identity's seed; wiped when dropped.
struct DesktopIdentity {
    crypto::Key32 seed{};
    crypto::Key32 public_key{};
    DesktopIdentity() = default;
    DesktopIdentity(DesktopIdentity const&) = delete;
    DesktopIdentity(DesktopIdentity&&) = default;
    ~DesktopIdentity() { crypto::wipe(seed); }
};

/// The stored identity, created and stored on first use.
CloudResult<DesktopIdentity> load_or_create_identity(CredentialVault& vault);

/// The compact JSON that is signed, keys in byte order.
std::string canonical_registration_payload(std::string const& challenge_id, std::string const& nonce,
                                           std::string const& identity_public_key, std::string const& platform);

DesktopRegistration build_registration(DesktopIdentity const& identity, RegistrationChallenge const& challenge);

/// The JSON object of a registration, members in their fixed order.
Json desktop_registration_json(DesktopRegistration const& registration);

}  // namespace ravel::cloud
