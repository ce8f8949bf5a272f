// The Team runs that were never finished, for recovery after a restart.
#pragma once

#include <expected>
#include <string>

#include "json/json_fwd.h"

namespace ravel {

class Database;

namespace team_effects {

/// Every run still "running", "quota_paused", "draining" or "interrupted",
/// newest first, as the front end's run records; the database's display text
/// on a failure. Reads only: no row, registry entry or session is touched.
std::expected<Json, std::string> recover_interrupted_runs(Database& db);

}  // namespace team_effects
}  // namespace ravel
