// Bringing a registered Team run back after a restart: its board and
// runtime rebuilt from the stored rows, its turn ledger and occupancy
// reconciled with the member turns that really still run, its workers
// resumed (or, for a run still live, only reconciled).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "json/json_fwd.h"
#include "storage/team_rows.h"
#include "team/team_board.h"

namespace ravel {

struct CommandContext;
class Database;

namespace team_effects {

/// The board rebuilt from the run's rows, with the worker rows put back on it
/// (ascending slot); now becomes every member's last activity.
std::expected<std::pair<team::TeamCoordinator, std::vector<storage::TeamMemberRow>>, std::string>
rehydrate_coordinator(Database& db, storage::TeamRunRow const& run, std::int64_t now);

/// Interrupts the ledger turns of sessions that no longer run one and makes
/// sure each active root has exactly one open root turn (a recovery turn
/// under the durable epoch when it had none).
std::expected<void, std::string> reconcile_recovered_team_turns(Database& db, team::TeamSnapshot const& snapshot,
                                                                std::vector<std::string> const& active_roots,
                                                                std::uint64_t cancellation_epoch, std::int64_t now);

/// Resumes the run: {"run", "snapshot", "workers", "failures"}.
std::expected<Json, std::string> team_resume(CommandContext const& app, std::string const& run_id);

}  // namespace team_effects
}  // namespace ravel
