#include "settings/remote_access.h"

#include <spdlog/spdlog.h>

#include "remote/remote_host.h"
#include "settings/project_context_hook.h"

namespace ravel {

SettingsResult<void> update_settings(Shell* app, ProjectContextHook& hook, AppSettings settings) {
    if (auto written = update_settings_at_path(settings_path(), std::move(settings)); !written) return written;
    hook.on_settings_saved(app);
    return {};
}

SettingsResult<RemoteSettings> get_remote_settings() {
    auto settings = get_settings();
    if (!settings) return std::unexpected(std::move(settings.error()));
    return std::move(settings->remote);
}

namespace {

// Reads, changes the remote section and writes in one hold of the settings
// locks, so that a settings update made meanwhile by another writer is not
// overwritten; then tells project context.
SettingsResult<void> change_remote(Shell* app, ProjectContextHook& hook,
                                   std::function<void(RemoteSettings&)> const& change) {
    auto written = modify_settings_at_path(settings_path(), [&](AppSettings& s) -> SettingsResult<void> {
        change(s.remote);
        return {};
    });
    if (!written) return written;
    hook.on_settings_saved(app);
    return {};
}

}  // namespace

SettingsResult<void> update_remote_settings(Shell* app, ProjectContextHook& hook, RemoteHost& host,
                                            RemoteSettings remote) {
    bool enabled = remote.enabled;
    auto written = change_remote(app, hook, [&](RemoteSettings& r) { r = std::move(remote); });
    if (!written) return written;
    host.set_remote_enabled(enabled);
    return {};
}

SettingsResult<bool> set_remote_enabled(Shell* app, ProjectContextHook& hook, RemoteHost& host, bool enabled) {
    auto written = change_remote(app, hook, [&](RemoteSettings& r) { r.enabled = enabled; });
    if (!written) return std::unexpected(std::move(written.error()));
    host.set_remote_enabled(enabled);
    return enabled;
}

void load_remote_flag(RemoteHost& host) {
    auto settings = get_settings();
    if (!settings) return;
    host.set_remote_enabled(settings->remote.enabled);
    if (settings->remote.enabled) spdlog::info("[setup] Ravelthorn Remote is enabled for this installation");
}

}  // namespace ravel
