/*
 * Reads the whole settings record under the store's locks and keeps only the two session-log
 * values.
 */
#include "app/session_log_settings.h"

#include "settings/settings_store.h"

namespace ravel {

std::optional<SessionLogSettings> read_session_log_settings(std::filesystem::path const& data_dir) {
    auto const path = data_dir / "settings.json";
    // Kept in a local until the return, so the read below happens under the locks.
    auto locks = SettingsLocks::acquire(path);
    if (!locks) return std::nullopt;
    auto settings = get_settings_from_path(path);
    if (!settings) return std::nullopt;
    return SessionLogSettings{settings->session_logs_enabled, settings->session_logs_retention_days};
}

}  // namespace ravel
