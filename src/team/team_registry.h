// TeamRegistry: the Team runs live in this process. It keeps the automation
// state of every live run, which member session acts for which run, the
// member listeners' ids, and each run's latest observability figures, and it
// hands out the per-run configuration-mutation and turn-dispatch locks and
// the budgeted resource locks. Nothing in it is persisted: after a restart
// only resume brings a run back. Each map sits behind its own mutex, held
// only for one map operation or one short step on a run, never across a
// wait or a lock of another map; the one database write made under the runs
// map is an admission fence, which must land together with its latch.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/handoff_mutex.h"

namespace ravel {

class Database;

namespace team {
struct RunRuntime;
struct TeamSnapshot;
struct TeamObservabilitySnapshot;
struct TeamEconomicsSnapshot;
}  // namespace team

/// One admitted model turn of a Team member: its turn-ledger row, run and session.
struct TeamTurnAdmission {
    std::string turn_id;
    std::string run_id;
    std::string session_id;
};

/// Removes one registered event listener by its id.
using TeamUnlisten = std::function<void(std::uint64_t listener_id)>;

/// The managed state of the live Team runs.
class TeamRegistry {
public:
    TeamRegistry();
    ~TeamRegistry();
    TeamRegistry(TeamRegistry const&) = delete;
    TeamRegistry& operator=(TeamRegistry const&) = delete;

    /// Puts a run's automation state into the registry (registration, resume).
    void insert_run(std::string const& run_id, team::RunRuntime runtime);
    /// Runs fn on the live run's state under the runs map; false when the run
    /// is not live. fn must not wait.
    bool with_run(std::string const& run_id, std::function<void(team::RunRuntime&)> const& fn);

    /// The ids of the live runs whose state satisfies pred, under one hold of
    /// the runs map (in the map's order). pred must not wait.
    std::vector<std::string> find_runs(std::function<bool(team::RunRuntime const&)> const& pred);

    /// The live Team run the session acts for, if any.
    std::optional<std::string> run_id_for_member(std::string const& session_id);

    /// Waits for the run's turn-dispatch lock (created on first use), which
    /// orders turn admission, prompt delivery and the member listeners.
    HandoffMutex::Guard lock_turn_dispatch(std::string const& run_id);
    /// Waits for the run's configuration-mutation lock.
    HandoffMutex::Guard lock_config_mutation(std::string const& run_id);
    /// The resource's lock within the run's wait budget (at most max_wait;
    /// the run's lock waits stay below 5 % of its wall-clock time);
    /// "Timed out waiting for Team resource `{}`" when it cannot be had. The
    /// wait is recorded and the run's observability refreshed first.
    std::expected<HandoffMutex::Guard, std::string> lock_team_resource(Database& db, std::string const& run_id,
                                                                       std::string const& key,
                                                                       std::chrono::milliseconds max_wait);

    /// The run's board with its runtime and observability; none when not live.
    std::optional<team::TeamSnapshot> snapshot(std::string const& run_id);
    /// Reads the run's first-level metrics into its observability figures.
    std::expected<team::TeamObservabilitySnapshot, std::string> refresh_observability(Database& db,
                                                                                       std::string const& run_id);
    /// Re-evaluates the run's economic evidence and lowers its limits to it.
    std::expected<team::TeamEconomicsSnapshot, std::string> refresh_economics(Database& db,
                                                                               std::string const& run_id);

    /// Records the member under its run with the ids of its listeners, which
    /// unlisten removes again.
    void record_member(std::string const& run_id, std::string const& session_id,
                       std::vector<std::uint64_t> listener_ids, TeamUnlisten unlisten);
    /// Forgets the member and removes its listeners.
    void detach_member(std::string const& session_id);
    /// Removes every trace of the run; guards already handed out stay valid.
    void remove_run(std::string const& run_id);

    /// No admission for a session that is neither a live nor a stored Team
    /// member; for a member the admitted turn (its ledger row opened), or the
    /// refusal (among them while no live run serves the member). A storage
    /// failure is its text.
    std::expected<std::optional<TeamTurnAdmission>, std::string> admit_member_turn(Database& db,
                                                                                  std::string const& session_id,
                                                                                  std::string_view turn_kind);
    /// Gives an admitted turn back after its prompt could not be delivered:
    /// its ledger row closes as "dispatch_failed" and its root turn is released.
    std::expected<void, std::string> release_member_turn_reservation(Database& db, TeamTurnAdmission const& admission,
                                                                     std::string const& session_id);

private:
    using SharedLock = std::shared_ptr<HandoffMutex>;
    struct Listeners {
        std::vector<std::uint64_t> ids;
        TeamUnlisten unlisten;
    };
    static SharedLock lock_of(std::mutex& mutex, std::map<std::string, SharedLock, std::less<>>& locks,
                              std::string const& key);

    std::mutex runs_mutex_;
    std::map<std::string, std::unique_ptr<team::RunRuntime>, std::less<>> runs_;
    std::mutex member_runs_mutex_;
    std::map<std::string, std::string, std::less<>> member_runs_;
    std::mutex member_listeners_mutex_;
    std::map<std::string, std::map<std::string, Listeners>, std::less<>> member_listeners_;
    std::mutex config_locks_mutex_;
    std::map<std::string, SharedLock, std::less<>> config_locks_;
    std::mutex resource_locks_mutex_;
    std::map<std::string, SharedLock, std::less<>> resource_locks_;
    std::mutex dispatch_locks_mutex_;
    std::map<std::string, SharedLock, std::less<>> dispatch_locks_;
    std::mutex observability_mutex_;
    std::map<std::string, std::unique_ptr<team::TeamObservabilitySnapshot>, std::less<>> observability_;
};

}  // namespace ravel
