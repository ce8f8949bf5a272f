// The monitoring store's start-up sweeps: expired runs, source-health rows and
// findings, runs left "running" by the previous process, and old telemetry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace ravel {

/// A store for which the three monitoring sweeps exist as free functions
/// (storage/monitor_housekeeping.h for the Database).
template <class Store>
concept MonitorHousekeepingStore = requires(Store& s, std::int64_t t) {
    purge_expired_monitor_data(s, t);
    fail_interrupted_monitor_runs(s, t);
    purge_expired_monitor_telemetry(s, t);
};

inline constexpr std::int64_t kMonitorRetentionSeconds = 7'776'000;    // 90 days
inline constexpr std::int64_t kTelemetryRetentionSeconds = 604'800;    // 7 days

/// Runs the three sweeps in order with now in Unix seconds; each result worth
/// telling and each failure prints one "[startup]" line, none stops the rest.
template <MonitorHousekeepingStore Store>
void run_monitor_housekeeping(Store& store, std::int64_t now, std::function<void(std::string const&)> const& print) {
    if (auto purged = purge_expired_monitor_data(store, now - kMonitorRetentionSeconds); !purged)
        print(fmt::format("[startup] Failed to purge expired monitor data: {}", purged.error().message()));
    else if (purged->runs != 0 || purged->health_rows != 0 || purged->findings != 0)
        print(fmt::format("[startup] Monitor retention: purged {} run(s), {} health row(s), {} finding(s)",
                          purged->runs, purged->health_rows, purged->findings));

    if (auto failed = fail_interrupted_monitor_runs(store, now); !failed)
        print(fmt::format("[startup] Failed to sweep interrupted monitor runs: {}", failed.error().message()));
    else if (*failed > 0)
        print(fmt::format("[startup] Monitor: failed over {} interrupted run(s)", *failed));

    if (auto spans = purge_expired_monitor_telemetry(store, now - kTelemetryRetentionSeconds); !spans)
        print(fmt::format("[startup] Failed to purge monitor telemetry: {}", spans.error().message()));
}

}  // namespace ravel
