// The fixed ASCII labels put before every signed message and used as HKDF
// salts, infos and additional data. Every device uses the same bytes; they
// are never sent.
#pragma once

#include <string_view>

namespace ravel::task_sync::labels {

/// Prefix of the desktop's registration proof (no line feed).
inline constexpr std::string_view kDesktopRegistration = "ravelthorn-desktop-registration-v1";
/// A board operation's signature.
inline constexpr std::string_view kOperationSignature = "ravelthorn-task-sync-op-v2\n";
/// A board snapshot's signature.
inline constexpr std::string_view kSnapshotSignature = "ravelthorn-task-sync-snapshot-v2\n";
/// HKDF salt and info of an epoch key derived from the project root key.
inline constexpr std::string_view kEpochSalt = "ravelthorn-task-sync-epoch-salt-v2\n";
inline constexpr std::string_view kEpochKey = "ravelthorn-task-sync-epoch-key-v2\n";
/// HKDF salt and info of a key envelope's wrapping key.
inline constexpr std::string_view kEnvelopeSalt = "ravelthorn-task-sync-envelope-salt-v2\n";
inline constexpr std::string_view kEnvelopeKey = "ravelthorn-task-sync-envelope-key-v2\n";
/// Prefix of a key envelope's additional data.
inline constexpr std::string_view kEnvelopeAad = "ravelthorn-task-sync-envelope-aad-v2\n";
/// A key envelope's signature.
inline constexpr std::string_view kEnvelopeSignature = "ravelthorn-task-sync-env-sign-v2\n";
/// The owner's remove-and-rotate request signature.
inline constexpr std::string_view kMemberRemoveAndRotate = "ravelthorn-task-sync-v2-member-remove-and-rotate\n";
/// A device's registration and native-binding recovery proofs.
inline constexpr std::string_view kDeviceProof = "ravelthorn-task-sync-device-proof-v1\n";
inline constexpr std::string_view kDeviceNativeBindingRecovery =
    "ravelthorn-task-sync-device-native-binding-recovery-v1\n";

static_assert(kDesktopRegistration.size() == 34);
static_assert(kOperationSignature.size() == 27);
static_assert(kSnapshotSignature.size() == 33);
static_assert(kEpochSalt.size() == 35);
static_assert(kEpochKey.size() == 34);
static_assert(kEnvelopeSalt.size() == 38);
static_assert(kEnvelopeKey.size() == 37);
static_assert(kEnvelopeAad.size() == 37);
static_assert(kEnvelopeSignature.size() == 33);
static_assert(kMemberRemoveAndRotate.size() == 49);
static_assert(kDeviceProof.size() == 37);
static_assert(kDeviceNativeBindingRecovery.size() == 55);

/// Every label, for the checks that they stay distinct.
inline constexpr std::string_view kAll[] = {
    kDesktopRegistration, kOperationSignature, kSnapshotSignature, kEpochSalt,
    kEpochKey,            kEnvelopeSalt,       kEnvelopeKey,       kEnvelopeAad,
    kEnvelopeSignature,   kMemberRemoveAndRotate, kDeviceProof,    kDeviceNativeBindingRecovery,
};

}  // namespace ravel::task_sync::labels
