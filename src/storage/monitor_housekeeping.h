// Start-up housekeeping of the monitoring tables: expired runs, source-health
// rows and findings, runs left "running" by the previous process, and old
// trace spans.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace ravel {

class Database;

/// Rows removed by purge_expired_monitor_data.
struct MonitorPurgeCounts {
    std::int64_t runs = 0;
    std::int64_t health_rows = 0;
    std::int64_t findings = 0;
};

/// Deletes monitor runs started and source-health rows checked before cutoff
/// (Unix seconds), and resolved or ignored findings last seen before it;
/// three statements under one hold of the lock, the first failure stops.
Result<MonitorPurgeCounts> purge_expired_monitor_data(Database& db, std::int64_t cutoff);
/// Marks every monitor run still "running" as failed by an interruption,
/// finished at now (Unix seconds); returns how many.
Result<std::int64_t> fail_interrupted_monitor_runs(Database& db, std::int64_t now);
/// Deletes trace spans started before cutoff (Unix seconds); returns how many.
Result<std::int64_t> purge_expired_monitor_telemetry(Database& db, std::int64_t cutoff);

}  // namespace ravel
