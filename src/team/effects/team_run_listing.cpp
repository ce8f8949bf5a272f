/*
 * Turns the stored rows of unfinished Team runs into a JSON array, keeping the query's order, and
 * passes a database failure on as text.
 */
#include "team/effects/team_run_listing.h"

#include "json/json.h"
#include "storage/team_json.h"
#include "storage/team_rows.h"

namespace ravel::team_effects {

std::expected<Json, std::string> recover_interrupted_runs(Database& db) {
    auto runs = storage::list_unfinished_team_runs(db);
    if (!runs) return std::unexpected(runs.error().message());
    Json out = Json::array();
    for (auto const& run : *runs) out.push_back(storage::team_run_json(run));
    return out;
}

}  // namespace ravel::team_effects
