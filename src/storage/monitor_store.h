// The monitor tables: configurations and sources, read positions, the scan
// batch that stores one source's findings and positions together, the finding
// list and status life cycle, scan runs and source health. Each function
// holds the database lock for all of its statements; the *_on functions run
// on a connection whose lock the caller already holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/monitor_records.h"

namespace ravel {

class Database;
namespace sqlite {
class Connection;
}

/// The project's configuration with its sources, or none.
Result<std::optional<MonitorConfigBundle>> get_monitor_config(Database& db, std::string_view project_path);
/// Every configuration by project path (only enabled ones when asked).
Result<std::vector<MonitorConfigBundle>> list_monitor_configs(Database& db, bool enabled_only);
/// Inserts or replaces the configuration (created_at kept).
Result<void> upsert_monitor_config(Database& db, MonitorConfig const& config);
/// Inserts or replaces the source (created_at kept; has_secret not stored).
Result<void> upsert_monitor_source(Database& db, MonitorSource const& source);
/// Deletes the source with its read positions, in one transaction.
Result<void> delete_monitor_source(Database& db, std::string_view source_id);
/// Deletes the configuration, its sources and their read positions, in one
/// transaction; findings, runs and health rows stay.
Result<void> delete_monitor_config(Database& db, std::string_view project_path);
/// The source's read positions by item key.
Result<std::vector<MonitorWatermark>> get_monitor_watermarks(Database& db, std::string_view source_id);

/// Stores one source's observations and read positions in one transaction;
/// the stored findings in the observations' order.
Result<std::vector<MonitorFinding>> upsert_scan_batch(Database& db, std::vector<NewMonitorEvent> const& events,
                                                      std::vector<MonitorWatermark> const& watermarks);
/// Inserts the observation as a new finding or merges it into the project's
/// finding of the same fingerprint (severity only rises; a resolved finding
/// regresses; an ignored one only counts).
Result<MonitorFinding> upsert_monitor_finding_on(sqlite::Connection& conn, NewMonitorEvent const& event);
/// Inserts or replaces the position of (source_id, item_key).
Result<void> set_monitor_watermark_on(sqlite::Connection& conn, MonitorWatermark const& watermark);

/// Matching findings, most recently seen first.
Result<std::vector<MonitorFinding>> list_monitor_findings(Database& db, MonitorFindingFilter const& filter);
/// Moves a finding to a settable status along the allowed changes; an absent
/// text keeps the stored one. Returns the finding as stored.
Result<MonitorFinding> update_monitor_finding_status(Database& db, std::string_view id, std::string_view status,
                                                     std::optional<std::string> const& diagnosis,
                                                     std::optional<std::string> const& session_id,
                                                     std::optional<std::string> const& fix_branch, std::int64_t now);

Result<void> insert_monitor_run(Database& db, MonitorRun const& run);
/// Writes the run's outcome; an unknown id is "Monitor run '{}' not found".
Result<void> finalize_monitor_run(Database& db, std::string_view id, std::string_view status,
                                  std::int64_t sources_total, std::int64_t sources_failed,
                                  std::int64_t events_scanned, std::int64_t findings_new,
                                  std::int64_t findings_updated, std::string_view error, std::string_view report,
                                  std::int64_t finished_at);
/// Matching runs, latest start first; both bounds inclusive.
Result<std::vector<MonitorRun>> list_monitor_runs(Database& db, std::optional<std::string> const& project_path,
                                                  std::optional<std::int64_t> since,
                                                  std::optional<std::int64_t> until,
                                                  std::optional<std::uint32_t> limit);
Result<void> insert_monitor_source_health(Database& db, MonitorSourceHealth const& health);

}  // namespace ravel
