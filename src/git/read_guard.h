// The guard of the application's own git reads: a read never starts a program
// the repository's configuration names (a file-system monitor, a hook, a
// filter, an external diff or text conversion, a signature check, a fetch's
// helpers). The changes git makes at the user's request (commit, merge,
// checkout, push...) apply the configuration as git does. A project can arrive
// with its .git (an archive, a shared folder), so the guard decides this in one
// place (guard_git_run), from the command word after git's global options:
//
// - Commands that change the repository or talk to a remote (commit, merge,
//   checkout, switch, reset, stash push, add, worktree, update-ref, fetch,
//   push, pull, ls-remote, ...), and "hook run" (a write running the
//   repository's own hooks as git would), run as git applies the configuration:
//   hooks, filters, merge drivers, signing. A few of them are reads in the
//   forms that only look, told by their arguments: symbolic-ref reading one
//   name (no -d, no second name), branch and tag listing (no name to make, or
//   --list, --contains, --merged, --points-at with their patterns;
//   --show-current; only options that shape the listing), "worktree list",
//   remote naming the remotes (-v) or a remote's URL (get-url), and
//   merge-tree's trivial merge (three trees, no option but --trivial-merge),
//   which writes no object. Any other option keeps the command a change:
//   "remote show", "update" and "prune" talk to the remote, "tag -v" runs the
//   signature program, and "merge-tree --write-tree" (the off-checkout merge of
//   a write, and two commits alone) writes the merged objects through the
//   repository's merge drivers as git merge does. A read in those forms is
//   guarded, its output read from pipes, and on a data disk where its run
//   cannot be recorded it goes on unrecorded as every read does.
// - A write's own look at its checkout before its git runs (the uncommitted
//   files a commit, merge, switch, pull, undo or handover merge refuses:
//   dirty_files_checked, the switch's and the guarded merge's listings) is
//   prepared with ConfiguredPrograms::AsGit: a file a clean filter of the
//   repository's own (git-crypt, transcrypt) makes equal to its blob is then
//   clean, as it is for git. Previews and views stay reads.
// - Every other command is a read and runs guarded; so does a run prepared with
//   ConfiguredPrograms::Never (the snapshot's private-index read-tree, add and
//   update-index, a read with GitReadOptions::leave_untouched or an index_file,
//   run_git_output_read_only).
//
// A guarded run gets, in git's numbered variables after the user's own
// (git_runner.h), each setting a variable of its own, so that a repository of
// thousands of filter drivers fits where the system's limit on one variable
// (128 KiB) would refuse them together, and again in GIT_CONFIG_PARAMETERS
// after the user's entries for each key those name, so that it holds over every
// setting of the user's: core.fsmonitor=false, core.hooksPath=/dev/null (an
// index written by a read, a private one included, runs no post-index-change
// hook), log.showSignature=false (no signature program for a signed commit),
// and an empty clean, smudge and process with required=false for every filter
// driver the repository's own files define (repository_programs.h); every merge
// driver they define merges as git's own text merge (merge.<name>.driver set to
// "git merge-file --marker-size=%L %A %O %B"), so a merge preview (merge-tree
// run as a read through run_git_output_read_only) starts none of them. The
// commands that show diffs (diff, log, show, whatchanged, blame, annotate and
// "stash show") get --no-ext-diff --no-textconv right after the command, and
// all but blame and annotate also --submodule=short (diff.submodule=diff would
// have git run git diff inside a changed submodule, which those flags do not
// reach, so a submodule's change is shown by its commit ids). Where the
// repository's files name a program or policy a fetch would use (upload-pack,
// ssh, proxy, askpass or credential helper, remote helper, URL rewrite,
// protocol policy), GIT_ALLOW_PROTOCOL is set empty, so a partial clone fetches
// no missing object during a read; a partial clone without such settings still
// fetches.
//
// A read never takes the repository's index lock nor writes its index, so the
// user's own "git add" and "git commit" never fail on a lock of the
// application's, and a read answers while the user's "git commit -a" holds the
// lock with its editor open. Every run but a change (and a run on an index of
// its own, GIT_INDEX_FILE) gets GIT_OPTIONAL_LOCKS=0, git's mode for
// background reads: a status does not write refreshed stat data back. Where
// git writes the index whatever that says (write-tree's tree cache, a diff
// against the working tree, describe --dirty or --broken, difftool), the run
// names the index (GuardedGitRun::index_to_copy) and the runner hands git a
// private copy of it, written whole (core.splitIndex=false). A diff compares
// no working tree between two revisions or a range ("a..b", "a...b"), before
// "--" or, without it, ahead of any argument git takes for a path (one that
// names something in the folder it runs in, or looks like a pathspec): it
// runs on the index itself. A run prepared with ConfiguredPrograms::Never of
// a command that writes the index it works on (add, read-tree, update-index,
// reset...) without an index of its own is refused.
//
// A write's own look, prepared with IndexUse::AsWritesCommand once the write
// holds the repository for its change, may do to the index what the write's
// git command does first (a status or a diff keeps the stat data it refreshed,
// write-tree the tree it computed), under git's own index lock taken as git
// takes it, so that the looks and the command pay each once; where the user's
// git holds the lock, nothing is written (write-tree runs again on a private
// copy), and the write refuses at its own git step as it would.
//
// A guarded run whose repository's programs cannot all be named
// (repository_programs.h lists when) is refused before git starts
// (GitCommandError::Kind::Refused, "refused to run git ...: " and why), and the
// reason is logged once per reading. A view that meets a refusal shows the
// folder as a repository and names the guard's reason (repository_check.h),
// never "not a Git repository".
//
// Filters a repository defines only in its own configuration (a local "git lfs
// install --local", nbstripout's default install) are therefore off in the
// views: a file such a filter rewrites shows as changed once its stat data no
// longer match the index. Filters defined in the user's or the system's
// configuration (Git LFS installed globally) still apply, and a write's own
// look runs them all (ConfiguredPrograms::AsGit).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

/// What a git run may do to the repository's own index.
enum class IndexUse {
    /// Leave it and its lock alone, as every read does: git's optional locks
    /// off, and where git would write the index anyway, a private copy of
    /// it.
    Leave,
    /// A write's own look, run once the write holds the repository for its
    /// change: it may do to the index what the write's git command does
    /// first, under git's own index lock taken as git takes it. git's
    /// optional locks are on (a status or a diff writes the stat data it
    /// refreshed where it gets the lock, and nothing where another git holds
    /// it), and write-tree stores the tree cache it computed; where another
    /// git holds the lock, write-tree runs on a private copy as a read does,
    /// and the write refuses at its own git step as it would. Its output goes
    /// to files, as a change's does: once started, git finishes as it would
    /// alone. A run prepared with ConfiguredPrograms::Never, or on an index
    /// of its own, is not changed by it.
    AsWritesCommand,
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
    /// runs as git applies the configuration, and for a write's own look
    /// that may write the repository's index (IndexUse::AsWritesCommand);
    /// not for "config", which prints nothing while it changes a file, nor
    /// for a run prepared with ConfiguredPrograms::Never, which changes only
    /// the application's own private index.
    bool changes_repository = false;
    /// Set for a read that git would let write the repository's index even
    /// with its optional locks off (write-tree, a diff against the working
    /// tree, describe --dirty): that index, of which the runner hands git a
    /// private copy (read_index_copy.h).
    std::optional<std::filesystem::path> index_to_copy;
    /// Set for a write's own write-tree on the repository's index
    /// (IndexUse::AsWritesCommand): that index, of which the runner hands git
    /// a private copy in a second run where git found its lock held by
    /// another.
    std::optional<std::filesystem::path> index_where_locked;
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
                            ConfiguredPrograms programs, IndexUse index_use = IndexUse::Leave);

/// Whether a write's own write-tree (GuardedGitRun::index_where_locked)
/// found the index's lock held by another git: git's words (it speaks
/// English for the run) after it exited with status 128.
bool index_lock_held_by_another(int exit_code, std::string_view err);

}  // namespace ravel::git
