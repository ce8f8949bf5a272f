/*
 * Fans a batch of idle probes out over the pool and folds the answers into one outcome per probe.
 * Every probe is started before the first join, so they can overlap. Joining in start order keeps
 * outcome i matched to probe i.
 */
#include "team/effects/team_probes.h"


#include "agents/agent_error.h"
#include "runtime/own_task.h"

namespace ravel::team_effects {

namespace {

// Flattens two layers of failure into one text: the outer error comes from the task, the inner one
// from the agent.
IdleOutcome settle(std::expected<agents::AgentResult<bool>, std::string> joined) {
    if (!joined) return std::unexpected(std::move(joined.error()));
    if (!*joined) return std::unexpected(joined->error().message());
    return **joined;
}

auto start(TaskPool& pool, agents::DetachedWork<bool> work) {
    return start_on_own_task(pool, [work = std::move(work)]() mutable { return work(); });
}

}  // namespace

std::vector<IdleOutcome> run_idle_probes(TaskPool& pool, std::vector<agents::DetachedWork<bool>> probes) {
    std::vector<OwnTaskFuture<agents::AgentResult<bool>>> futures;
    futures.reserve(probes.size());
    for (auto& probe : probes) futures.push_back(start(pool, std::move(probe)));
    std::vector<IdleOutcome> outcomes;
    outcomes.reserve(futures.size());
    for (auto& future : futures) outcomes.push_back(settle(join_own_task(future)));
    return outcomes;
}

}  // namespace ravel::team_effects
