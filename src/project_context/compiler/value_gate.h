// The value gate: the compiler's last filter. Admits, best first, only the
// candidates worth their share of the character budget, then limits the
// "MUST FOLLOW" and "LANDMINES" sections to claims that relate to the task.
// It turns away stale claims, claims whose every source is an instruction file
// the agent loads itself, claims of little value per character, platitudes,
// unanchored claims, restatements of the task text, installer commands not
// asked for, commands already admitted and near duplicates of an admitted
// claim.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "project_context/compiler/candidate.h"
#include "project_context/task_input.h"

namespace ravel::project_context::compiler {

/// What the gate kept and how many it turned away as stale or conflicted.
struct GateResult {
    std::vector<Candidate> kept;
    std::uint64_t stale_excluded = 0;
    std::uint64_t conflict_excluded = 0;
};

/// Walks the reranked candidates once and admits the worthwhile ones.
GateResult gate(std::vector<Candidate> candidates, TaskInput const& task, CompileBudget const& budget,
                std::string_view agent_id);

/// Sorted, distinct tokens of the task text plus its terms and symbols.
std::vector<std::string> task_token_set(TaskInput const& task);
/// How closely a candidate relates to the task (paths and shared words).
float task_overlap(Candidate const& candidate, std::vector<std::string> const& task_tokens,
                   std::vector<std::string> const& task_paths);
/// Lower-cased, single-spaced, without a leading package-runner prefix.
std::string normalize_command(std::string_view command);
/// The total order of 32-bit floats (NaN above +inf) as a signed key.
std::int32_t total_order_key(float value);
/// Whether the path is a top-level instruction file the agent loads itself.
bool auto_loaded_source(std::string_view agent_id, std::string_view path);

}  // namespace ravel::project_context::compiler
