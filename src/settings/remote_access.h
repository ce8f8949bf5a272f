// The settings write path shared by the settings commands, and the
// remote-access operations over the `remote` section and the RemoteHost flag.
#pragma once

#include "settings/settings_store.h"

namespace ravel {

class RemoteHost;
class ProjectContextHook;
class Shell;

/// Writes a whole record through update_settings_at_path(settings_path())
/// and, after success, tells project context (waiting for it).
SettingsResult<void> update_settings(Shell* app, ProjectContextHook& hook, AppSettings settings);

/// The `remote` section of the stored settings.
SettingsResult<RemoteSettings> get_remote_settings();

/// Replaces the `remote` section as a whole; after the write succeeded, sets
/// the remote-access flag to remote.enabled.
SettingsResult<void> update_remote_settings(Shell* app, ProjectContextHook& hook, RemoteHost& host,
                                            RemoteSettings remote);

/// Sets only `remote.enabled`; after the write succeeded, sets the flag.
SettingsResult<bool> set_remote_enabled(Shell* app, ProjectContextHook& hook, RemoteHost& host, bool enabled);

/// Set-up: copies the stored `remote.enabled` into the flag (nothing when the
/// settings cannot be read).
void load_remote_flag(RemoteHost& host);

}  // namespace ravel
