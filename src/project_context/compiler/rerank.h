// Reranking: orders retrieved candidates by relevance, verification
// priority, recency and redundancy with what is already selected (a score,
// then a greedy selection with a redundancy penalty). Drops nothing.
#pragma once

#include <string_view>
#include <vector>

#include "project_context/compiler/candidate.h"
#include "project_context/live_state.h"
#include "project_context/task_input.h"

namespace ravel::project_context::compiler {

/// The same candidates, in selection order.
std::vector<Candidate> rerank(std::vector<Candidate> candidates, TaskInput const& task, TaskType task_type,
                              RiskLevel risk, LiveRepositoryState const& live);
/// The relevance of one candidate.
float score(Candidate const& candidate, TaskInput const& task, TaskType task_type, RiskLevel risk,
            LiveRepositoryState const& live);
/// Test commands raise a verification claim; long-running and installer
/// commands the task does not ask for lower it (-5 to 3).
float verification_priority(Candidate const& candidate, TaskInput const& task);

}  // namespace ravel::project_context::compiler
