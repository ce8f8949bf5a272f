// The JSON forms of the Team rows the front end receives: camelCase keys in
// field order, absent values as null.
#pragma once

#include "json/json_fwd.h"

namespace ravel::storage {

struct TeamRunRow;
struct TeamTurnRow;
struct TeamP1MetricsRow;
struct TeamP2MetricsRow;

Json team_run_json(TeamRunRow const& row);
Json team_turn_json(TeamTurnRow const& row);
Json team_p1_metrics_json(TeamP1MetricsRow const& row);
Json team_p2_metrics_json(TeamP2MetricsRow const& row);

}  // namespace ravel::storage
