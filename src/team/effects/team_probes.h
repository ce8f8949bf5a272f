// Running the idleness probes of several member agents at once on the pool.
// Internal to the Team effects.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "agents/agent_interfaces.h"

namespace ravel {

class TaskPool;

namespace team_effects {

/// Whether a probed agent is idle, or the probe's error text.
using IdleOutcome = std::expected<bool, std::string>;

/// Runs every probe on a pool task of its own and waits for all of them; the
/// outcomes in the probes' order.
std::vector<IdleOutcome> run_idle_probes(TaskPool& pool, std::vector<agents::DetachedWork<bool>> probes);

}  // namespace team_effects
}  // namespace ravel
