// The guard of the application's own git reads: a read never starts a
// program the repository's configuration names (a file-system monitor, a
// hook, a filter, an external diff or text conversion, a signature check, a
// fetch's helpers). The changes git makes at the user's request (commit,
// merge, checkout, push...) apply the configuration as git does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ravel::git {

/// Whether a git run may start the programs a repository's configuration
/// names.
enum class ConfiguredPrograms {
    /// As the command goes: a command that changes the repository or talks
    /// to a remote runs them as git does; every other command is a read and
    /// runs guarded.
    ByCommand,
    /// Never: the application's own look even through a writing command
    /// (read-tree, add or update-index on a private index).
    Never,
    /// As git runs them, whatever the command: a write's own look at the
    /// checkout before its git runs (the uncommitted files a merge or a
    /// commit refuses), which must find what that git will find, with the
    /// programs it will start anyway (a file a clean filter of the
    /// repository's own makes equal to its blob is clean). Its output is
    /// shaped as git's defaults shape it, as a read's is.
    AsGit,
};

/// A git run as git is started: its arguments and the variables added to
/// the environment, in order; or why git must not be started.
struct GuardedGitRun {
    std::vector<std::string> args;
    /// The configuration among them is the run's own (in the numbered
    /// GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n> up to GIT_CONFIG_COUNT): the
    /// runner puts it after the user's.
    std::vector<std::pair<std::string, std::string>> env;
    /// Set when the run is a read and the programs the repository's files
    /// name could not all be named, so none could be switched off for sure.
    std::optional<std::string> refused;
    /// Set when the command changes the repository or talks to a remote and
    /// runs as git applies the configuration; not for "config", which prints
    /// nothing while it changes a file, nor for a run prepared with
    /// ConfiguredPrograms::Never, which changes only the application's own
    /// private index.
    bool changes_repository = false;
};

/// The run git is started with for args in cwd with the caller's added
/// variables: where the configuration applies, as given but for colour
/// switched off (colourless_output()); "config" as given (it starts nothing,
/// and its answers would show the guard); a run prepared with
/// ConfiguredPrograms::AsGit with git's default display settings and the
/// diff flags below but no program withheld; otherwise with the guard's
/// configuration and git's default display settings added through the
/// environment and, for the commands that show diffs, "--no-ext-diff
/// --no-textconv" (and, where they take it, "--submodule=short") after the
/// command, or refused where the repository's files could not be read in
/// full.
GuardedGitRun guard_git_run(std::filesystem::path const& cwd, std::vector<std::string> const& args,
                            std::vector<std::pair<std::string, std::string>> const& env,
                            ConfiguredPrograms programs);

}  // namespace ravel::git
