// The Rev-Izadid journal (tables voz_runs, voz_events, voz_analyst_snapshots):
// runs, their events and the analyst's snapshots, stored as the callers give
// them. Times are Unix milliseconds chosen by the callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/record.h"

namespace ravel {

class Database;

/// One Rev-Izadid run.
struct VozRunRow {
    std::string id;
    std::string primary_session_id;
    std::string voz_session_id;
    std::string project_path;
    std::string status;
    std::string config_json;
    std::optional<std::string> outcome;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> completed_at;
};

/// One event of a run.
struct VozEventRow {
    std::string id;
    std::string run_id;
    std::int64_t ts = 0;
    std::string kind;
    std::string actor;
    std::string payload_json;
    std::optional<std::string> diff_stats_json;
};

/// One analyst snapshot of a run.
struct VozSnapshotRow {
    std::string id;
    std::string run_id;
    std::int64_t ts = 0;
    std::string narrative;
    std::string metrics_json;
    std::string series_json;
};

/// The journal's statements; each method holds the database lock for its one
/// statement.
class VozStore {
public:
    explicit VozStore(Database& db) : db_(db) {}

    /// Stores a run as "running"-or-whatever status, replacing one of the
    /// same id (outcome and completion cleared).
    Result<void> insert_voz_run(std::string_view id, std::string_view primary_session_id,
                                std::string_view voz_session_id, std::string_view project_path,
                                std::string_view status, std::string_view config_json, std::int64_t created_at);
    Result<std::optional<VozRunRow>> get_voz_run(std::string_view id);
    /// A project's runs, newest first.
    Result<std::vector<VozRunRow>> list_voz_runs(std::string_view project_path);
    /// Every run whose status is exactly "running", newest first.
    Result<std::vector<VozRunRow>> list_running_voz_runs();
    /// Sets the status; outcome and completion only when given.
    Result<void> update_voz_run_status(std::string_view id, std::string_view status,
                                       std::optional<std::string_view> outcome,
                                       std::optional<std::int64_t> completed_at);
    Result<void> insert_voz_event(VozEventRow const& event);
    /// A run's events, oldest first, equal times by id.
    Result<std::vector<VozEventRow>> list_voz_events(std::string_view run_id);
    Result<void> insert_voz_snapshot(VozSnapshotRow const& snapshot);
    /// The newest snapshot (greatest ts, then greatest id), if any.
    Result<std::optional<VozSnapshotRow>> latest_voz_snapshot(std::string_view run_id);

private:
    Database& db_;
};

namespace json {
template <>
struct RecordSpec<VozRunRow> {
    static constexpr std::string_view name = "VozRunRow";
    static constexpr FieldSpec fields[] = {
        required<&VozRunRow::id>("id"),
        required<&VozRunRow::primary_session_id>("primarySessionId"),
        required<&VozRunRow::voz_session_id>("vozSessionId"),
        required<&VozRunRow::project_path>("projectPath"),
        required<&VozRunRow::status>("status"),
        required<&VozRunRow::config_json>("configJson"),
        optional<&VozRunRow::outcome>("outcome"),
        required<&VozRunRow::created_at>("createdAt"),
        optional<&VozRunRow::completed_at>("completedAt"),
    };
};
template <>
struct RecordSpec<VozEventRow> {
    static constexpr std::string_view name = "VozEventRow";
    static constexpr FieldSpec fields[] = {
        required<&VozEventRow::id>("id"),
        required<&VozEventRow::run_id>("runId"),
        required<&VozEventRow::ts>("ts"),
        required<&VozEventRow::kind>("kind"),
        required<&VozEventRow::actor>("actor"),
        required<&VozEventRow::payload_json>("payloadJson"),
        optional<&VozEventRow::diff_stats_json>("diffStatsJson"),
    };
};
template <>
struct RecordSpec<VozSnapshotRow> {
    static constexpr std::string_view name = "VozSnapshotRow";
    static constexpr FieldSpec fields[] = {
        required<&VozSnapshotRow::id>("id"),
        required<&VozSnapshotRow::run_id>("runId"),
        required<&VozSnapshotRow::ts>("ts"),
        required<&VozSnapshotRow::narrative>("narrative"),
        required<&VozSnapshotRow::metrics_json>("metricsJson"),
        required<&VozSnapshotRow::series_json>("seriesJson"),
    };
};
}  // namespace json

}  // namespace ravel
