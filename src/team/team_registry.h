// TeamRegistry: the live Team runs as session code meets them: which run a
// member session acts for, the per-run turn-dispatch lock, and the admission
// of a member's model turn. Until Team runs are started no live run exists:
// no session maps to a run, and a session stored as a Team member is refused
// because no live admission controller serves its run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/handoff_mutex.h"
#include "runtime/keyed_mutexes.h"

namespace ravel {

class Database;

/// One admitted model turn of a Team member: its run and turn-ledger row.
struct TeamTurnAdmission {
    std::string run_id;
    std::int64_t ledger_row_id = 0;
};

/// The managed state of the live Team runs.
class TeamRegistry {
public:
    TeamRegistry() = default;
    TeamRegistry(TeamRegistry const&) = delete;
    TeamRegistry& operator=(TeamRegistry const&) = delete;

    /// The live Team run the session acts for, if any.
    std::optional<std::string> run_id_for_member(std::string const& session_id);

    /// Waits for the run's turn-dispatch lock (created on first use), which
    /// orders turn admission, prompt delivery and run stops within one run.
    HandoffMutex::Guard lock_turn_dispatch(std::string const& run_id);

    /// No admission for a session that is neither a live nor a stored Team
    /// member; for a member the admitted turn, or the refusal (e.g. "Team run
    /// {} has no live admission controller"). A storage failure is its text.
    std::expected<std::optional<TeamTurnAdmission>, std::string> admit_member_turn(Database& db,
                                                                                  std::string const& session_id,
                                                                                  std::string_view source);

    /// Gives an admitted turn back after its prompt could not be delivered.
    std::expected<void, std::string> release_member_turn_reservation(Database& db, TeamTurnAdmission const& admission,
                                                                     std::string const& session_id);

private:
    KeyedMutexes turn_dispatch_locks_;
};

}  // namespace ravel
