// The history behind cold-start seeding: one git log of recent commits
// turned into the most changed files, the files committed together often and
// the files that keep receiving bug fixes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "recall/vault/recall_error.h"

namespace ravel::recall::seed {

/// The limits of one analysis.
struct HotspotConfig {
    std::uint64_t max_commits = 500;
    std::size_t top_n = 25;
    std::uint32_t min_pair_count = 5;
    std::uint32_t min_change_count = 3;
    std::uint32_t min_bugfix_count = 2;
};

/// The ranked lists of one analysis (paths as git prints them).
struct HotspotReport {
    std::vector<std::pair<std::string, std::uint32_t>> change_hotspots;
    std::vector<std::tuple<std::string, std::string, std::uint32_t>> cochange_pairs;  ///< a < b
    std::vector<std::pair<std::string, std::uint32_t>> bugfix_hotspots;
};

/// Runs git log in the repository (60 s deadline) and ranks what it lists.
/// A git that fails or runs out of time gives an empty report; only a git
/// that cannot start is an error.
RecallResult<HotspotReport> analyze(std::filesystem::path const& repo, HotspotConfig const& config);
/// Ranks the output of that git log (NUL-separated file names, "-z").
HotspotReport analyze_log(std::string_view log, HotspotConfig const& config);
/// Whether a subject starts like a bug fix ("fix:", "fix(", "revert", …).
bool is_bugfix_subject(std::string_view subject);

}  // namespace ravel::recall::seed
