// Epoch keys derived from a project's root key, and key envelopes that carry
// an epoch key from one device to another, sealed, bound to a plain header
// and signed.
#pragma once

#include <cstdint>
#include <string>

#include "task_sync/codec.h"

namespace ravel::task_sync {

/// The plain header of one key envelope.
struct EnvelopeHeader {
    std::string project;
    std::string recipient_device;
    std::string sender_device;
    std::uint64_t key_epoch = 0;
    std::uint8_t schema = 1;
    bool operator==(EnvelopeHeader const&) const = default;
};

Outcome<Key32> derive_epoch_key(Key32 const& root_key, std::string_view project, std::uint64_t key_epoch);
Outcome<Key32> derive_envelope_key(Key32 const& own_secret, std::string_view other_wrapping_public_key,
                                   std::string_view project, std::uint64_t key_epoch,
                                   std::string_view recipient_device, std::string_view sender_device);
Outcome<void> validate_envelope_header(EnvelopeHeader const& header);
Outcome<CanonicalMap> envelope_header_value(EnvelopeHeader const& header);
Outcome<std::string> envelope_aad(EnvelopeHeader const& header);
Outcome<std::string> signed_header_input(CanonicalMap header_object, std::string_view ciphertext_sha256);
Outcome<std::string> sign_envelope(Key32 const& signing_key, EnvelopeHeader const& header,
                                   std::string_view ciphertext_sha256);
Outcome<void> verify_envelope_signature(std::string_view signing_public_key, EnvelopeHeader const& header,
                                        std::string_view ciphertext_sha256, std::string_view signature);

}  // namespace ravel::task_sync
