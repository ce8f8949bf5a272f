// The member listeners: every member session of a live Team run is heard on
// its chat channel ("codex-chat-{id}") and its activity channel
// ("codex-activity-{id}"). Each event only queues one task; a member's tasks
// run on the pool one after another in the order of its events (members run
// side by side). A task records the member's ledger turns and usage, runs one
// drive on the run's state and applies the effects, fencing the run when a
// member works without an admitted turn (what a member still reports of a
// turn that stop-all ended belongs to the stop and fences nothing).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace ravel {

struct CommandContext;
class Database;
class TeamRegistry;

namespace storage {
struct TeamTurnRow;
}
namespace team {
struct UsageObservation;
}

namespace team_effects {

/// The tasks of one member's events, run one at a time in arrival order.
class MemberTaskQueue;

/// Listens to the member's chat channel; the listener id. Its tasks go to
/// queue (a queue of its own when none is given).
std::uint64_t attach_member_listener(CommandContext const& app, std::string const& run_id,
                                     std::string const& session_id,
                                     std::shared_ptr<MemberTaskQueue> queue = nullptr);
/// Listens to the member's activity channel; the listener id.
std::uint64_t attach_member_activity_listener(CommandContext const& app, std::string const& run_id,
                                              std::string const& session_id,
                                              std::shared_ptr<MemberTaskQueue> queue = nullptr);
/// Records the member under its live run and attaches both listeners.
void attach_member(TeamRegistry& teams, CommandContext const& app, std::string const& run_id,
                   std::string const& session_id);

/// Finishes the member's active root turn and refreshes the run's figures:
/// the finished row, none without an active root turn, or an error text.
std::expected<std::optional<storage::TeamTurnRow>, std::string> finish_member_turn_ledger(
    TeamRegistry& teams, Database& db, std::string const& run_id, std::string const& session_id,
    std::string const& status, std::optional<team::UsageObservation> const& usage, std::int64_t now);

}  // namespace team_effects
}  // namespace ravel
