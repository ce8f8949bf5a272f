/*
 * Computes dashboard figures from findings and scan runs in one pass over each list. Counts of
 * open findings describe the present state, while new, resolved and regressed ones are limited to
 * the period. The ratios come last because they are built from those totals, and the health score
 * combines them.
 */
#include "monitoring/stats.h"

#include <algorithm>
#include <limits>

namespace ravel::monitoring {

namespace {
// The argument order matters for NaN: the inner max then yields 0.0, so a NaN cannot spread into
// the score.
double clamp_unit(double v) { return std::min(1.0, std::max(0.0, v)); }
}  // namespace

double health_score(double scan_health, double critical_share, double fix_input) {
    return 100.0 * ((0.5 * clamp_unit(scan_health) + 0.3 * (1.0 - clamp_unit(critical_share))) +
                    0.2 * clamp_unit(fix_input));
}

MonitorStats compute_stats(std::vector<MonitorFinding> const& findings, std::vector<MonitorRun> const& runs,
                           std::optional<std::int64_t> since, std::optional<std::int64_t> until) {
    std::int64_t const lo = since.value_or(std::numeric_limits<std::int64_t>::min());
    std::int64_t const hi = until.value_or(std::numeric_limits<std::int64_t>::max());
    // Both ends are inclusive, and a missing bound leaves that side open.
    auto in_period = [&](std::int64_t t) { return t >= lo && t <= hi; };
    MonitorStats stats;
    std::int64_t resolve_total = 0;
    std::uint64_t attempts = 0, successes = 0;
    for (auto const& f : findings) {
        bool const open = f.status != "resolved" && f.status != "ignored";
        if (open) {
            ++stats.open;
            if (f.severity == "critical") ++stats.open_critical;
        }
        if (in_period(f.first_seen)) ++stats.new_in_period;
        // The time of the last update stands in for the time of resolution.
        bool const resolved = f.status == "resolved" && in_period(f.updated_at);
        if (resolved) {
            ++stats.resolved_in_period;
            resolve_total += std::max<std::int64_t>(0, f.updated_at - f.first_seen);
            // Every success also meets the attempt condition below, so successes cannot exceed
            // attempts.
            if (!f.session_id.empty() && !f.fix_branch.empty()) ++successes;
        }
        if (!f.session_id.empty() && in_period(f.updated_at)) ++attempts;
        if (f.status == "regressed" && in_period(f.updated_at)) ++stats.regressions_in_period;
    }
    if (stats.resolved_in_period > 0)
        stats.mttr_secs = resolve_total / static_cast<std::int64_t>(stats.resolved_in_period);
    if (attempts > 0)
        stats.fix_success_rate = std::min(1.0, static_cast<double>(successes) / static_cast<double>(attempts));
    // The period is not applied to runs; all those passed in count.
    std::int64_t total = 0, failed = 0;
    for (auto const& r : runs) {
        total += r.sources_total;
        failed += r.sources_failed;
    }
    if (total > 0) {
        stats.scan_health = static_cast<double>(total - failed) / static_cast<double>(total);
        double const critical_share =
            stats.open > 0 ? std::min(1.0, static_cast<double>(stats.open_critical) / static_cast<double>(stats.open))
                           : 0.0;
        // With no fix attempts the rate counts as 1.0, so a quiet period loses no points.
        stats.health_score = health_score(*stats.scan_health, critical_share, stats.fix_success_rate.value_or(1.0));
    }
    return stats;
}

}  // namespace ravel::monitoring
