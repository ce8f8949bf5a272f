// What a Rev-Izadid run's journal says in figures and text: the agent label of
// each role, the timeline of the latest events, the per-turn series of changed
// lines and the counts of the collaboration's event kinds. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/record.h"
#include "storage/voz_store.h"

namespace ravel::run_modes {

/// One "turn" event of a run with the lines it changed.
struct SeriesPoint {
    std::uint32_t turn = 0;
    std::int64_t ts = 0;
    std::uint32_t added = 0;
    std::uint32_t removed = 0;
    std::optional<std::string> stance;  ///< always none here
    double cost_usd = 0.0;              ///< always 0 here
};

/// "agent/model" (or "agent") of the role's member of the run configuration;
/// "unknown" stands for a missing agent.
std::string agent_label(Json const& config, std::string_view role);
/// The payload's text member "summary", else empty.
std::string payload_summary(std::string_view payload_json);
/// One "kind/actor[: summary]" line per event of the last 80.
std::string build_timeline(std::vector<VozEventRow> const& events);
std::vector<SeriesPoint> compute_series(std::vector<VozEventRow> const& events);
/// The eight counted kinds as one JSON object, keys in their fixed order.
Json compute_aggregates(std::vector<VozEventRow> const& events);

/// The run configuration text as JSON; null when it is not JSON.
Json parse_run_config(std::string_view config_json);

}  // namespace ravel::run_modes

namespace ravel::json {
template <>
struct RecordSpec<run_modes::SeriesPoint> {
    static constexpr std::string_view name = "SeriesPoint";
    static constexpr FieldSpec fields[] = {
        required<&run_modes::SeriesPoint::turn>("turn"),
        required<&run_modes::SeriesPoint::ts>("ts"),
        required<&run_modes::SeriesPoint::added>("added"),
        required<&run_modes::SeriesPoint::removed>("removed"),
        optional<&run_modes::SeriesPoint::stance>("stance"),
        required<&run_modes::SeriesPoint::cost_usd>("costUsd"),
    };
};
}  // namespace ravel::json
