// A hooks folder for one git run that moves HEAD from a reviewed state: a
// commit, an amend, a merge, a pull's fast-forward, a cherry-pick, a revert, a
// rebase's start, the checkpoint reset. Every hook of the repository runs as
// git would run it, with its own configuration; before them a pre-commit check
// refuses a commit whose HEAD or index is no longer the reviewed one, and the
// run's own move of HEAD is accepted only from the reviewed branch at the
// reviewed commit (and only to a commit of the reviewed tree or parents, where
// the caller knows them), decided by a reference-transaction hook while git
// holds the ref locks, so the proof and the move are one step. git moves with
// HEAD every ref HEAD reaches through symbolic refs (a branch kept as an alias
// of another): the transaction must hold exactly those, the reviewed branch
// last, and no other ref. The accepted commit is written to a verdict file
// before the ref moves; a refusal is written there too.
//
// The hooks are links to the application's hook program (ravelthorn-hook,
// installed beside it; app/hook_helper) in a private folder of the
// application's data, so they run wherever the program runs, whatever the
// checkout's file system allows (a noexec mount, a FAT or SMB folder without
// execute bits). The folder is named for its maker, and swept by the next run
// under the hooks or the next start once its maker is gone
// (sweep_stranded_hooks_folders). It holds the settings file
// (reviewed_head_settings.h), the verdict when the caller names no file of its
// own, and one link per hook git would run from the repository's hooks folder
// (for a merge in the checkout, also one for each of git's hook points of the
// merge: prepare_noting_merge).
//
// The program is each hook: it hands over to the repository's hook of the same
// name as git would run it (the same arguments, standard input, working folder
// and environment, less the run's own core.hooksPath entry of
// GIT_CONFIG_PARAMETERS and the configuration the runner adds after the user's
// own: its numbered entries, and those it gives again in GIT_CONFIG_PARAMETERS
// for the keys the user's entries name there), so the hooks see every other
// setting the write and the user gave git, and nothing git would not give them.
// Its checks read HEAD (through branches that name other branches, as far as
// git follows them), the index's tree cache (with ids of the reviewed tree's
// format) and the new commit's loose object themselves where those files are
// plain and say the reviewed state, asking git otherwise.
//
// hook_site is the one place the hooks folder is derived, for every write that
// forwards the repository's hooks; core.hooksPath is read as "git config
// --type=path" gives it, includes and the worktree's own configuration applied.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/temporary_files.h"
#include "git/git_operation.h"
#include "git/git_runner.h"

namespace ravel::git {

/// What the run may move HEAD from, and to what.
struct ReviewedHead {
    std::optional<std::string> symbolic_ref;          ///< the full ref HEAD names ("refs/heads/main"); none when detached
    std::optional<std::string> commit;                ///< HEAD's commit; none on an unborn branch
    std::optional<std::string> tree;                  ///< the tree the new commit must hold; none: any
    std::optional<std::string> index_tree;            ///< the tree the index holds when a commit starts (pre-commit)
    std::optional<std::vector<std::string>> parents;  ///< the parents the new commit must have, in order; none: any
    /// A rebase: git's first move of HEAD detaches it from the reviewed
    /// branch; once that was accepted, its moves of the detached HEAD are its
    /// own (the branch itself git moves at the end from the commit it started
    /// from, by its own compare-and-swap).
    bool detaches = false;
};

/// What the hooks decided, as the verdict file holds it.
struct HeadVerdict {
    enum class Kind {
        Accepted,        ///< HEAD moves to commit, from the reviewed state
        HeadMoved,       ///< HEAD no longer named the reviewed branch at the reviewed commit
        IndexChanged,    ///< the index did not hold the reviewed tree when the commit started
        TreeDiffers,     ///< the new commit holds another tree (a hook staged more): refused
        ParentsDiffer,   ///< the new commit has other parents (a merge of a moved source): refused
    };
    Kind kind = Kind::Accepted;
    std::string commit;  ///< the new commit (every kind but IndexChanged, and HeadMoved when git named one)
    std::string detail;  ///< what was found instead (TreeDiffers: the commit's tree; ParentsDiffer: its parents)
};

/// A git run under the hooks, and what they decided in it.
struct JudgedRun {
    GitRun run;
    std::optional<HeadVerdict> verdict;
};

/// Where one checkout's hooks live, as git finds them.
struct HookSite {
    std::filesystem::path git_dir;     ///< the checkout's own git folder
    std::filesystem::path common_dir;  ///< the repository's common git folder
    std::filesystem::path hooks;       ///< the folder git runs the repository's hooks from
};

/// core.hooksPath as git reads it for checkout (a path, "~/" expanded, its
/// bytes as they stand: it may be empty); none when unset. The error is git's.
std::expected<std::optional<std::filesystem::path>, std::string> configured_hooks_path(
    std::filesystem::path const& checkout);
/// The site from the checkout's folders (absolute) and its core.hooksPath:
/// without one, the hooks folder of the common git folder; a relative one is
/// taken from the top of the checkout, where git runs the hooks; an empty
/// one is the root folder, where git looks for "/<hook>".
HookSite hook_site(std::filesystem::path git_dir, std::filesystem::path const& common_dir,
                   std::filesystem::path const& top, std::optional<std::filesystem::path> const& configured);
/// Both read from git (two git runs, side by side).
std::expected<HookSite, std::string> read_hook_site(std::filesystem::path const& checkout);
/// Whether git runs the site's hook of this name, decided as git decides it:
/// an entry of the hooks folder it may execute (a link followed to its
/// target). Nothing is run to find out. None where the entry could not be
/// looked at for another reason than its absence or its permissions.
std::optional<bool> git_runs_hook(HookSite const& site, std::string_view name);

/// The hooks of one run; the folder goes when this is dropped.
class ReviewedHeadHooks {
public:
    /// Writes the hooks into a private folder of the application's data;
    /// verdict_file is where they write their decision. The error is the
    /// system's or git's text.
    static std::expected<ReviewedHeadHooks, std::string> prepare(std::filesystem::path const& checkout,
                                                                 std::filesystem::path const& verdict_file,
                                                                 ReviewedHead const& reviewed);
    /// The same, with the verdict kept in the hooks' own folder.
    static std::expected<ReviewedHeadHooks, std::string> prepare(std::filesystem::path const& checkout,
                                                                 ReviewedHead const& reviewed);
    /// The same for a site the caller already read.
    static std::expected<ReviewedHeadHooks, std::string> prepare(HookSite const& site,
                                                                 std::filesystem::path const& verdict_file,
                                                                 ReviewedHead const& reviewed);
    /// For a merge in the checkout: the hooks also note at each of git's
    /// hook points of the merge what git has written by then, in
    /// merge_notes (git/merge_notes_format.h), and a point whose notes
    /// cannot be written stops the merge there.
    static std::expected<ReviewedHeadHooks, std::string> prepare_noting_merge(
        std::filesystem::path const& checkout, ReviewedHead const& reviewed,
        std::filesystem::path const& merge_notes);

    ReviewedHeadHooks(ReviewedHeadHooks&& other) noexcept = default;
    ReviewedHeadHooks& operator=(ReviewedHeadHooks&&) = delete;
    ReviewedHeadHooks(ReviewedHeadHooks const&) = delete;

    /// Whether git runs the hooks. Not where the hook program is missing or
    /// git could not start it from the folder: git then runs the repository's
    /// own hooks alone (git_options() is empty), nothing is judged (verdict()
    /// is none), and the write proves its move after git, as it does for a
    /// git that runs no reference-transaction hook.
    bool judging() const { return folder_.has_value(); }
    /// git's global options that put the hooks in place ("-c", "core.hooksPath=…").
    std::vector<std::string> git_options() const;
    /// A git command line with those options in front of args.
    std::vector<std::string> command(std::vector<std::string> const& args) const;
    /// What the hooks decided so far.
    std::optional<HeadVerdict> verdict() const;
    /// Runs git with args under these hooks, within the hooks' deadline, and
    /// reads what they decided.
    JudgedRun run(std::filesystem::path const& checkout, std::vector<std::string> const& args) const;
    /// For a git run under these hooks that git did not finish (ended at its
    /// deadline, or by a signal a hook sent), whether the move the hooks
    /// accepted was made all the same: HEAD names the reviewed branch at the
    /// accepted commit. The text that says so, with what git left; none for
    /// a run git finished or whose move was not made. Such a write stands.
    std::optional<std::string> ended_after_move(std::filesystem::path const& checkout, GitRun const& run) const;

private:
    static std::expected<ReviewedHeadHooks, std::string> prepare_hooks(HookSite const& site,
                                                                       std::filesystem::path const& verdict_file,
                                                                       ReviewedHead const& reviewed,
                                                                       std::filesystem::path const& merge_notes);
    ReviewedHeadHooks(std::optional<TemporaryFolder> folder, std::filesystem::path verdict_file, ReviewedHead reviewed)
        : folder_(std::move(folder)), verdict_file_(std::move(verdict_file)), reviewed_(std::move(reviewed)) {}
    std::optional<TemporaryFolder> folder_;
    std::filesystem::path verdict_file_;
    ReviewedHead reviewed_;
};

/// Removes the hooks folders that runs whose maker is gone left in the
/// application's data folder data_dir (as prepare does before each run),
/// through the hooks' folder held; a live maker's stay, and so does anything
/// at such a name that is none of the application's. How many went; a
/// missing folder holds none.
std::expected<std::size_t, std::string> sweep_stranded_hooks_folders(std::filesystem::path const& data_dir);

/// The verdict the hooks wrote; none when they decided nothing (the run never
/// reached its move of HEAD, or git ran no reference-transaction hook).
std::optional<HeadVerdict> read_head_verdict(std::filesystem::path const& verdict_file);

/// The answer for a run git reports done while the hooks judged no move of
/// HEAD (a git that runs no reference-transaction hook): what it made is not
/// proven to be on the reviewed state.
GitOpError unjudged_head_move(std::string raw);

/// After git's move of HEAD to commit was refused, the index and the working
/// files git had already written for it go back to what HEAD holds, by git's
/// two-tree read, which refuses where anything changed since; git's text when
/// it refused.
std::expected<void, std::string> put_back_refused_move(std::filesystem::path const& checkout, std::string const& commit);

}  // namespace ravel::git
