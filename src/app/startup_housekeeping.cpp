#include "app/startup_housekeeping.h"

#include <fmt/format.h>

#include "app/session_log_settings.h"
#include "core/time_format.h"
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

    // MONITOR HOUSEKEEPING: the monitoring store's three start-up sweeps belong
    // here, in this order, once it exists:
    //   purge_expired_monitor_data(now_s - 7'776'000) → when the three counts are
    //     not all 0: "[startup] Monitor retention: purged {} run(s), {} health
    //     row(s), {} finding(s)"; error: "[startup] Failed to purge expired
    //     monitor data: {}"
    //   fail_interrupted_monitor_runs(now_s) → count > 0: "[startup] Monitor:
    //     failed over {} interrupted run(s)"; error: "[startup] Failed to sweep
    //     interrupted monitor runs: {}"
    //   purge_expired_monitor_telemetry(now_s - 604'800) → error only:
    //     "[startup] Failed to purge monitor telemetry: {}"

    // Rows that still say "connected" without the was-open flag belong to no
    // running agent and are not offered for recovery: close them.
    auto closed = close_orphaned_connected_sessions(db, rfc3339_utc());
    if (!closed)
        print(fmt::format("[startup] Failed to close orphaned connected sessions: {}", closed.error().message()));
    else if (*closed > 0)
        print(fmt::format("[startup] Closed {} orphaned 'connected' session(s)", *closed));
}

}  // namespace ravel
