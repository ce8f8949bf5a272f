// The programs a repository's own configuration names that git could start
// while it only reads: filter drivers, and the programs and policies a fetch
// would use (a partial clone fetches missing objects during a read), and
// merge drivers. Read in-process from the files git reads for the
// repository: its configuration, its worktree's, its submodules' (absorbed
// or in their own checkouts) and what they include.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ravel::git {

/// What a repository's own configuration files name for git to start.
struct RepositoryPrograms {
    /// The filter drivers the files define, sorted, each once.
    std::vector<std::string> filter_drivers;
    /// The merge drivers the files define, sorted, each once.
    std::vector<std::string> merge_drivers;
    /// Whether they name a program or a policy a fetch would use (an
    /// upload-pack or ssh command, a proxy, askpass or credential helper, a
    /// remote helper, a URL rewrite, a protocol policy), or could not be read
    /// in full.
    bool transport_programs = false;
    /// Why the filter drivers could not all be named (a bound reached, a
    /// folder that could not be listed, a listing git could not give, a file
    /// that is not a regular file, a ".git" or "commondir" file git would
    /// refuse); nothing when every file was read in full or listed by git.
    std::optional<std::string> unnamed;

    /// Whether every filter driver the files define is named.
    bool complete() const { return !unnamed; }
};

/// The programs named by the configuration of the repository git finds from
/// dir as git finds it, or of the one at git_dir when the run names it, and
/// of the submodules whose checkouts git looks into from the run's index
/// (index_file when the run names one) in its checkout (and in work_tree
/// when the run names one). Where a file cannot be followed in-process (an
/// include through "%(prefix)", an oversized or malformed file), git lists
/// that repository's whole configuration, each include's condition weighed
/// as the real run weighs it. A reading is kept for later runs while every
/// path it looked at keeps its stat data.
RepositoryPrograms repository_programs(std::filesystem::path const& dir,
                                       std::optional<std::filesystem::path> const& git_dir,
                                       std::optional<std::filesystem::path> const& work_tree = std::nullopt,
                                       std::optional<std::filesystem::path> const& index_file = std::nullopt);

/// The folder a repository folder shares its objects and references with, as
/// git reads its "commondir" (the folder itself without one); nothing where
/// git would refuse the file.
std::optional<std::filesystem::path> common_git_dir(std::filesystem::path const& git_dir);

}  // namespace ravel::git
