// Ending a Team run's work: stop-all (admission closed, every worker
// force-stopped and proven gone, its zero-orphan proof recorded, the lead
// kept alive and idle, the run left draining) and completion (admission closed for good, the lead given its
// native multi-agent setting back, the run completed and forgotten).
#pragma once

#include <expected>
#include <string>

namespace ravel {

struct CommandContext;

namespace team_effects {

/// Stops every worker of the live run with proof that no worker process is
/// left, and keeps the lead.
std::expected<void, std::string> team_stop_all(CommandContext const& app, std::string const& run_id);

/// Completes the live run and removes it from the registry.
std::expected<void, std::string> team_complete_run(CommandContext const& app, std::string const& run_id);

}  // namespace team_effects
}  // namespace ravel
