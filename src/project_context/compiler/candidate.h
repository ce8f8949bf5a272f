// Candidate: one claim that retrieval found for a task, with the signals that
// explain why; reranking reorders candidates and the value gate thins them.
#pragma once

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "project_context/model.h"

namespace ravel::project_context::compiler {

/// One retrieved claim and its match signals.
struct Candidate {
    Claim claim;
    float fts_score = 0.0F;       ///< full-text rank score, 0.35..1
    float path_overlap = 0.0F;    ///< fuzzy overlap with the task's paths
    float file_map_score = 0.0F;  ///< indexed-file match score
    std::uint8_t hops = 0;        ///< graph or co-change distance
    bool task_path_hit = false;
    bool symbol_hit = false;
    bool co_change_hit = false;
    bool landmine_hit = false;
    bool changed_path_hit = false;
    bool verification_hit = false;
};

/// The character and time budget of one compilation.
struct CompileBudget {
    std::uint64_t target_chars = 8000;
    std::uint64_t max_chars = 12000;
    std::chrono::nanoseconds time_budget{std::chrono::milliseconds(150)};
};

/// Whether the list holds the text.
inline bool list_contains(std::vector<std::string> const& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace ravel::project_context::compiler
