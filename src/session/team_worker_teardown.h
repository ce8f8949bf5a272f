// The stop of a Team run's worker processes: every worker's live agent is
// taken and shut down at once, a worker that acquired a new process meanwhile
// refuses the stop, and every worker is then proven to own no process.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace ravel {
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::session {

/// Shuts down the live agents of the workers together, then refuses with
/// "Team worker {} acquired a replacement process during Stop" when one has a
/// handle again, else proves every worker's processes gone (together);
/// failing workers give one text, their messages joined by "; " in list order.
std::expected<void, std::string> force_close_team_worker_processes(TaskPool& pool, AppState& state,
                                                                   std::vector<std::string> const& worker_ids);

}  // namespace ravel::session
