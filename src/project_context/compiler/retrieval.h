// Candidate retrieval: asks the project store a fixed series of bounded
// questions about a task (landmines, its paths and symbols, changed paths,
// full-text search, matching indexed files, co-changes, graph neighbours,
// verification evidence) within a time allowance, and merges what they find
// into candidates with their match signals, merged per claim id. Matching
// indexed files and runtime proofs come back as claims made for the task
// (file-map and runtime-proof claims).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "project_context/compiler/candidate.h"
#include "project_context/live_state.h"
#include "project_context/task_input.h"

namespace ravel::project_context::storage {
class PcDatabase;
}

namespace ravel::project_context::compiler {

/// At most min(limit, 120) candidates in first-found order.
std::vector<Candidate> retrieve_with_touched_within(storage::PcDatabase& store, std::string const& project_key,
                                                    std::string const& workspace_key, TaskInput const& task,
                                                    TaskType task_type, RiskLevel risk,
                                                    LiveRepositoryState const& live,
                                                    std::vector<std::string> const& touched_paths, std::size_t limit,
                                                    std::chrono::nanoseconds within);

/// normalize_rel of each path, unusable ones and repeats dropped.
std::vector<std::string> normalized(std::vector<std::string> const& paths);
/// 0.6 for two different paths in one folder, else 0.4 for equal stems,
/// else 0; the best pair counts.
float fuzzy_overlap(std::vector<std::string> const& a, std::vector<std::string> const& b);
/// The last segment up to its first "."; empty for a dot-file.
std::string stem_of(std::string const& path);

/// One indexed-file match of the task's keywords.
struct FileMapMatch {
    std::string path;
    float score = 0.0F;
};
/// The keywords the file map is searched with (at most 12).
std::vector<std::string> file_map_terms(TaskInput const& task);
/// Scores and orders the paths against the terms; at most 12 matches.
std::vector<FileMapMatch> file_map_matches(std::vector<std::string> const& paths,
                                           std::vector<std::string> const& terms);

}  // namespace ravel::project_context::compiler
