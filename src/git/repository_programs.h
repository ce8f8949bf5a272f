// The programs a repository's own configuration names that git could start
// while it only reads: filter drivers, the programs and policies a fetch would
// use (a partial clone fetches missing objects during a read), and merge
// drivers. Read in-process, for every guarded run (read_guard.h), from the
// files git reads for the repository: its configuration, its worktree's, its
// submodules' (absorbed or in their own checkouts) and what they include.
//
// - The repository is the one git finds from the run's folder, by git's own
//   rules: from the folder as the file system resolves it; a .git file read as
//   git reads it, only line ends stripped, so a trailing space stays part of
//   the path, and cut at a NUL, so an empty path names the file's own folder; a
//   .git file that names no folder refuses the run; a HEAD taken as git takes
//   it, a link into refs/ even where it dangles; a .git folder git refuses
//   passed over for the one above; a linked worktree's common folder, its
//   commondir read as git reads it, with any number of line ends at its end and
//   a path up to the system's limit, one git cannot read refusing the run.
// - Beside its configuration: the worktree's config.worktree, the absorbed
//   submodules' under modules/, the submodules whose checkouts git looks into
//   (each submodule entry of the run's index, a split index's shared part
//   included, in the checkout and in a configured worktree: its .git folder or
//   the folder its .git file names, and their own submodules in turn; git hands
//   the guard's variables to the status it runs in a submodule) and the files
//   they include (conditions are not evaluated: every include is followed).
// - Where a file cannot be followed in-process (an include through "%(prefix)"
//   or "~user", a malformed or oversized file), git lists that repository's
//   whole configuration ("git --git-dir <folder> config --list --includes
//   --show-scope -z", which weighs hasconfig:, onbranch: and gitdir: as the
//   real run does, starts nothing the configuration names and runs under the
//   runner's deadline), and the drivers of its repository-scoped variables are
//   named.
// - The drivers cannot all be named (unnamed, and the guard refuses the run)
//   past the bounds against crafted checkouts (16,384 absorbed submodule
//   folders, 64 folders deep; 32,768 configuration files over the repository,
//   its submodules and their includes; 32 repositories for git to list), for a
//   modules folder that cannot be listed, a configuration git cannot list, a
//   configuration file or include that is not a regular file (judged at once:
//   git would wait on a pipe), and an index that cannot be read for its
//   submodules (larger than 256 MiB, damaged past a header git reads, or a
//   split index that changes a submodule entry of its shared part).
//
// A reading is kept per repository (the 32 read last, 65,536 stamped paths in
// all) with the stat data of every path it looked at (path_stamps.h): each file
// read or found missing (the index among them), each modules folder listed and
// each submodule's folder, whose stat data change when an entry is added,
// removed or renamed (so a missing config.worktree or nested modules there
// needs no stamp of its own). A later run stats those paths (on several threads
// when there are many) and reads again only when one changed; a reading of a
// file changed in the moment it began, or one that needed a listing by git, is
// not kept; a refused one is (it stops at the same place while nothing it
// looked at changed). A fresh reading makes about a dozen system calls per
// absorbed submodule, a kept one two stats.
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

/// The index file git reads for a run in dir that names no index file of
/// its own: "index" in the folder of the repository git finds from dir as
/// git finds it (a linked worktree's own folder), or in git_dir when the run
/// names one; nothing where git finds no repository there.
std::optional<std::filesystem::path> index_file_of_run(std::filesystem::path const& dir,
                                                      std::optional<std::filesystem::path> const& git_dir);

/// The folder a repository folder shares its objects and references with, as
/// git reads its "commondir" (the folder itself without one); nothing where
/// git would refuse the file.
std::optional<std::filesystem::path> common_git_dir(std::filesystem::path const& git_dir);

}  // namespace ravel::git
