// This desktop as a task-sync device of the signed-in account: registered
// through a signed challenge, its protocol version declared on every use,
// its native binding recovered when the service asks for it. A device id is
// stored only in the canonical lower-case form. Registrations of one account
// run one at a time (TaskSyncIdentityStore::lock_registration), and a first
// registration that finds a device id stored meanwhile uses it, so the
// stored keys and device id always belong to one registration.
#pragma once

#include <string>

#include "task_collaboration/collaboration_context.h"

namespace ravel::task_collaboration {

/// The only protocol version this release speaks.
inline constexpr char kTaskSyncProtocolVersion[] = "task-sync-v2";

/// This desktop's device id for the signed-in account, registering the
/// device first when none is stored.
Outcome<std::string> register_ravelthorn_cloud_task_sync_device(CollaborationContext const& context);

/// Registers this desktop anew for the account; the new device id is stored
/// with the keys it was registered with.
Outcome<std::string> register_task_sync_device_for_current_native_session(CollaborationContext const& context,
                                                                          std::string const& account_id,
                                                                          std::string const& access_token);

}  // namespace ravel::task_collaboration
