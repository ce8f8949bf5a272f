// The monitoring summary of a project over a period: open and critical
// findings, arrivals, resolutions and regressions, time to resolve, fix
// success, scan health and the health score.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "json/record.h"
#include "storage/monitor_records.h"

namespace ravel::monitoring {

/// The summary the monitoring screen shows; nothing of it is stored.
struct MonitorStats {
    std::uint64_t open = 0;
    std::uint64_t open_critical = 0;
    std::uint64_t new_in_period = 0;
    std::uint64_t resolved_in_period = 0;
    std::optional<std::int64_t> mttr_secs;
    std::optional<double> fix_success_rate;
    std::optional<double> scan_health;
    std::uint64_t regressions_in_period = 0;
    std::optional<double> health_score;
};

/// 100 × (0.5 × scan health + 0.3 × (1 − critical share) + 0.2 × fix input),
/// each input clamped to 0..1; not rounded.
double health_score(double scan_health, double critical_share, double fix_input);

/// The summary of the given findings and runs within [since, until].
MonitorStats compute_stats(std::vector<MonitorFinding> const& findings, std::vector<MonitorRun> const& runs,
                           std::optional<std::int64_t> since, std::optional<std::int64_t> until);

}  // namespace ravel::monitoring

namespace ravel::json {
template <>
struct RecordSpec<monitoring::MonitorStats> {
    static constexpr std::string_view name = "MonitorStats";
    static constexpr FieldSpec fields[] = {
        required<&monitoring::MonitorStats::open>("open"),
        required<&monitoring::MonitorStats::open_critical>("openCritical"),
        required<&monitoring::MonitorStats::new_in_period>("newInPeriod"),
        required<&monitoring::MonitorStats::resolved_in_period>("resolvedInPeriod"),
        optional<&monitoring::MonitorStats::mttr_secs>("mttrSecs"),
        optional<&monitoring::MonitorStats::fix_success_rate>("fixSuccessRate"),
        optional<&monitoring::MonitorStats::scan_health>("scanHealth"),
        required<&monitoring::MonitorStats::regressions_in_period>("regressionsInPeriod"),
        optional<&monitoring::MonitorStats::health_score>("healthScore"),
    };
};
}  // namespace ravel::json
