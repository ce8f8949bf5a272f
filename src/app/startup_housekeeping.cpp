#include "app/startup_housekeeping.h"

#include <fmt/format.h>

#include "app/monitor_housekeeping.h"
#include "app/session_log_settings.h"
#include "core/time_format.h"
#include "storage/database.h"
#include "storage/monitor_housekeeping.h"
#include "storage/session_messages.h"
#include "storage/session_queries.h"

namespace ravel {


void run_startup_housekeeping(Database& db, std::filesystem::path const& data_dir,
                              std::function<void(std::string const&)> const& print) {
    // Session message retention; skipped without a word when the settings
    // cannot be read.
    if (auto settings = read_session_log_settings(data_dir); settings && settings->enabled &&
                                                             settings->retention_days != 0) {
        auto deleted = delete_expired_session_messages(db, settings->retention_days);
        if (!deleted)
            print(fmt::format("[startup] Failed to clean up expired session messages: {}", deleted.error().message()));
        else if (*deleted > 0)
            print(fmt::format("[startup] Cleaned up {} expired session message(s)", *deleted));
    }

    run_monitor_housekeeping(db, unix_seconds(), print);

    // Rows that still say "connected" without the was-open flag belong to no
    // running agent and are not offered for recovery: close them.
    auto closed = close_orphaned_connected_sessions(db, rfc3339_millis_utc());
    if (!closed)
        print(fmt::format("[startup] Failed to close orphaned connected sessions: {}", closed.error().message()));
    else if (*closed > 0)
        print(fmt::format("[startup] Closed {} orphaned 'connected' session(s)", *closed));
}

}  // namespace ravel
