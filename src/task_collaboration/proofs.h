// The texts a task-sync device signs or seals: the registration and
// native-binding recovery proofs and the plaintext of a key envelope, each
// compact JSON with its keys in ascending byte order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "task_collaboration/cloud_requests.h"

namespace ravel::task_collaboration {

std::string canonical_device_proof(std::string_view account_id, std::string_view challenge_id, std::string_view nonce,
                                   std::string_view signing_public_key, std::string_view wrapping_public_key);

std::string canonical_device_native_binding_recovery_proof(std::string_view account_id, std::string_view device_id,
                                                           std::string_view challenge_id, std::string_view nonce,
                                                           std::string_view signing_public_key);

/// The plaintext that carries an epoch key to one device.
Outcome<std::string> key_envelope_plaintext(std::string_view project, std::uint64_t key_epoch,
                                            std::string_view recipient_device, std::string_view sender_device,
                                            crypto::Key32 const& epoch_key);

/// The epoch key an envelope's plaintext carries, once every other member
/// matches the expected project, epoch and devices.
Outcome<crypto::Key32> parse_key_envelope_plaintext(std::string_view plaintext, std::string_view project,
                                                    std::uint64_t key_epoch, std::string_view recipient_device,
                                                    std::string_view sender_device);

}  // namespace ravel::task_collaboration
