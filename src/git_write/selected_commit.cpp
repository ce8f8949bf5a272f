/*
 * Commits a reviewed selection of paths after checking it against the checkout as it stands now.
 * The request is compared with a fresh list of changes, the selection is built as a tree in a
 * private index and searched for conflict markers, and only then are new files marked in the real
 * index and git's commit run under the reviewed-head hooks. The set of paths filled while the
 * pathspecs are gathered is used again at the end, to judge whether the finished commit holds
 * anything else. Recovery works from the record written just before the marking, and shares the
 * step that takes the marks out with the commit's own failure paths.
 */
#include "git_write/selected_commit.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/reviewed_head_hooks.h"
#include "git/users_hand.h"
#include "git/write_intent.h"
#include "git/write_runners.h"
#include "git_write/interrupted_writes.h"
#include "handover/checkout_readers.h"
#include "handover/merge_guards.h"
#include "json/members.h"

namespace ravel::git_write {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;
using git::WorktreeSourceChange;

namespace {

// Counts distinct paths: 20000 pass, 20001 are refused.
constexpr std::size_t kMaxPaths = 20000;
// The summed length of the distinct paths, without separators. The paths travel to git as command
// arguments, so their total length matters as well as their number.
constexpr std::size_t kMaxPathBytes = 524288;

// The staged and unstaged sides count too, so a file the user staged after the review no longer
// matches even if its status reads the same. File contents are not compared here.
bool same_change(WorktreeSourceChange const& a, WorktreeSourceChange const& b) {
    return a.path == b.path && a.previous_path == b.previous_path && a.kind == b.kind && a.status == b.status &&
           a.staged == b.staged && a.unstaged == b.unstaged;
}

// Gives the bare error, which callers wrap in std::unexpected themselves; op_error's result is
// returned as it is.
GitOpError with_files(GitErrorKind kind, std::string message, std::vector<std::string> files, std::string raw = {}) {
    GitOpError e = GitOpError::make(kind, std::move(message), std::move(raw));
    e.files = std::move(files);
    return e;
}

// Each head passed in this file ends in "--", so git reads the tail as paths even where a name
// begins with a dash. An empty tail is another matter: many git commands then act on everything,
// so callers make sure there is at least one path.
std::vector<std::string> with_prefix(std::vector<std::string> head, std::vector<std::string> const& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Takes the intent-to-add entries of paths out of the real index again.
git::GitRun reset_intent_to_add(std::filesystem::path const& checkout, std::vector<std::string> const& paths,
                                bool has_head) {
    // A new file is not in HEAD, so resetting its entry to HEAD's state removes the entry and
    // leaves the file on disk. Before the first commit there is no HEAD to reset to, so the entry
    // is dropped directly, and --ignore-unmatch lets a path without one pass. paths must not be
    // empty: a reset without paths would unstage the user's whole index. Literal pathspecs keep a
    // file named "a*.txt" from matching its neighbours.
    auto args = has_head ? with_prefix({"--literal-pathspecs", "reset", "-q", "--"}, paths)
                         : with_prefix({"--literal-pathspecs", "rm", "--cached", "--ignore-unmatch", "-q", "--"}, paths);
    return git::run_git_full_strings(checkout, args);
}

// Whether commit changes some of the paths from base, and nothing else.
git::GitRead<bool> commits_only(std::filesystem::path const& checkout, std::string const& base,
                                std::string const& commit, std::set<std::string> const& paths) {
    // Without rename detection a move from a.txt to b.txt is listed as both paths, which is how
    // the set of allowed paths holds it.
    auto changed =
        handover::read_nul_paths(checkout, {"diff-tree", "-r", "--no-renames", "--name-only", "-z", base, commit});
    if (!changed) return std::unexpected(std::move(changed.error()));
    // A commit with the same tree as base holds none of the selection, so it does not count as the
    // selected commit.
    if (changed->empty()) return false;
    // One path outside the set is enough to fail. A selected path missing from the commit is not a
    // failure.
    for (auto const& p : *changed)
        if (!paths.contains(p)) return false;
    return true;
}

// The kind the record is begun under and looked up by. Both uses must agree, or the marks of an
// interrupted commit would not be found again.
constexpr std::string_view kSelectedCommitIntent = "selectedCommit";

}  // namespace

std::expected<git::RecoveryOutcome, std::string> recover_interrupted_selected_commit(git::PendingIntent const& intent) {
    std::filesystem::path const& checkout = intent.repository;
    auto const prev = json::text_member(intent.details, "prevHead");
    // The commit path writes both members each time it begins a record, so a record lacking either
    // cannot be acted on and is answered with an error.
    if (!prev || !intent.details.contains("newFiles") || !intent.details["newFiles"].is_array())
        return std::unexpected(std::string("the record names no new files"));
    std::vector<std::string> new_files;
    for (auto const& f : intent.details["newFiles"])
        if (f.is_string()) new_files.push_back(f.get<std::string>());
    if (auto early = git::early_recovery_outcome(checkout)) return *early;
    std::string const what = fmt::format("the commit of selected files in {}", path_text(checkout));
    // The endings below settle the record through this helper. The log entry becomes a warning
    // once the hand holds something of the user's.
    auto const told = [&](std::string cut, std::string ended, git::UsersHand const& hand) {
        git::log_recovery("[git]", {what, std::move(cut), {}, std::move(ended), git::kept_as_the_user_has_them(hand)},
                          !hand.empty());
        return git::RecoveryOutcome::Settled;
    };
    // Committed: whole. Not committed: the marks on new files are what it
    // made (the record names the files): each new file still only marked is
    // the write's, untracked again, and an entry the user gave one since is
    // the user's, and stays. A read git gave no answer for keeps the record
    // for a later start.
    auto const head = git::read_head_commit(checkout);
    if (!head) return std::unexpected(head.error().message());
    if (head->value_or("") != *prev)
        return told("was cut short", fmt::format("HEAD is at {} since, so the index is left as it stands", head->value_or("no commit")),
                    {});
    // This diff sets the working tree against the index, where an intent-to-add entry shows as
    // added. A file staged with its content does not, so the filter leaves just the files that are
    // still only marked.
    auto marked = handover::read_nul_paths(
        checkout, with_prefix({"--literal-pathspecs", "diff", "--name-only", "-z", "--diff-filter=A", "--"}, new_files));
    if (!marked) return std::unexpected(marked.error().message());
    // Lists each new file that has an index entry of either sort. With new files a, b and c,
    // marked {a} and staged {a, b}, b is the user's and stays, a is untracked again, and c has no
    // entry to undo.
    auto staged = handover::read_nul_paths(checkout, with_prefix({"--literal-pathspecs", "ls-files", "-z", "--"}, new_files));
    if (!staged) return std::unexpected(staged.error().message());
    git::UsersHand hand;
    for (auto const& path : *staged)
        if (std::ranges::find(*marked, path) == marked->end())
            hand.changes.changes.push_back(git::UserChange{path, "staged", {}, {}});
    if (marked->empty())
        return told("was cut short before its commit", "none of the new files it had marked is still only marked, so "
                                                       "nothing of it is left to undo",
                    hand);
    // Only the marked paths go in, and the return above has ruled out an empty list, which would
    // reset the whole index.
    auto reset = reset_intent_to_add(checkout, *marked, !prev->empty());
    if (!reset.success) return std::unexpected(fmt::format("couldn't restore the index: {}", reset.failure()));
    return told("was cut short before its commit",
                fmt::format("it is taken back: the new files it had marked ({}) are untracked again",
                            fmt::format("{}", fmt::join(*marked, ", "))),
                hand);
}

// The caller passes the same set for the whole selection, so a path that is both selected and
// another change's previous path enters the list once. Leaving out a rename's old path would
// commit the new file while the old one stayed in the commit. A previous path on any other status
// is ignored.
void append_reviewed_change_pathspecs(WorktreeSourceChange const& change, std::vector<std::string>& pathspecs,
                                      std::set<std::string>& added) {
    if (added.insert(change.path).second) pathspecs.push_back(change.path);
    if (change.status == git::WorktreeSourceChangeStatus::Renamed && change.previous_path &&
        added.insert(*change.previous_path).second)
        pathspecs.push_back(*change.previous_path);
}

// Works through an index file of its own, so the user's staged entries are neither read nor
// changed. The tree is written to the repository's object store, where later git commands can read
// it by its id.
std::expected<std::string, GitOpError> snapshot_selected_working_tree(std::filesystem::path const& checkout,
                                                                      std::string const& base,
                                                                      std::vector<std::string> const& pathspecs) {
    auto index = git::PrivateIndexFile::make("selected", git::room_for_index_of(checkout));
    if (!index)
        return op_error(GitErrorKind::Unknown,
                        "Couldn't prepare the selected-commit safety snapshot. Nothing was committed.", index.error());
    // Fills the private index with base first. Without this the tree would hold the selected paths
    // alone, and every other file would look deleted against base.
    auto read = git::run_git_full_with_index(checkout, index->path, {"read-tree", base});
    if (!read.success)
        return op_error(GitErrorKind::Unknown,
                        "Couldn't prepare the selected-commit safety snapshot. Nothing was committed.", read.stderr_text);
    // With -A a selected path that is gone from disk is removed from the tree, as a deletion or
    // the old side of a rename needs. A path found neither on disk nor in the index makes git
    // fail, which is why this failure is reported as a changed checkout.
    auto add = git::run_git_full_with_index(checkout, index->path,
                                            with_prefix({"--literal-pathspecs", "add", "-A", "--"}, pathspecs));
    if (!add.success)
        return op_error(GitErrorKind::DirtyTree,
                        "The selected files changed before their safety snapshot completed. Nothing was committed.",
                        add.stderr_text);
    auto tree = git::run_git_full_with_index(checkout, index->path, {"write-tree"});
    // An empty id is refused even when git reports success, since the caller hands the id on to a
    // diff.
    if (!tree.success || tree.stdout_text.empty())
        return op_error(GitErrorKind::Unknown,
                        "Couldn't verify the selected-commit safety snapshot. Nothing was committed.", tree.stderr_text);
    return to_lower_ascii(tree.stdout_text);
}

// Up to the marking of new files a refusal can simply return. After it, a failure that leaves no
// commit has to go through restore_text when there are new files, or they would stay marked in the
// user's index.
std::expected<git::GitOpResult, GitOpError> git_commit_selected_blocking_reviewed(std::filesystem::path const& checkout,
                                                                                  SelectedCommitRequest const& r) {
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    // Runs before the changes are read, so that marks left by an earlier interrupted commit are
    // taken up first and not mistaken for the user's staging.
    git::recover_interrupted_intents(kSelectedCommitIntent, checkout, recover_interrupted_selected_commit);
    if (auto merging = handover::ensure_no_merge_in_progress(checkout); !merging) return std::unexpected(merging.error());
    std::string const message(trim(r.message));
    if (message.empty()) return op_error(GitErrorKind::InvalidName, "Add a short note about what you changed.");
    if (r.selected_paths.empty()) return op_error(GitErrorKind::InvalidName, "Select at least one file to save.");
    // The commit refreshes the index and writes its tree first: the looks
    // below read both once, as it does.
    git::refresh_index_for_write(checkout);
    std::vector<std::string> selected;
    std::unordered_set<std::string> seen;
    std::size_t bytes = 0;
    for (auto const& p : r.selected_paths) {
        if (p.empty()) return op_error(GitErrorKind::InvalidName, "A selected file path is empty.");
        // A duplicate is skipped before it is counted: {"a", "b", "a"} gives two paths and two
        // bytes, in the order first seen.
        if (!seen.insert(p).second) continue;
        selected.push_back(p);
        // Sticks at the largest value on overflow, so a wrapped sum cannot fall back under the
        // limit.
        bytes = bytes + p.size() < bytes ? SIZE_MAX : bytes + p.size();
    }
    if (selected.size() > kMaxPaths || bytes > kMaxPathBytes)
        return op_error(GitErrorKind::InvalidName, "Too many files were selected for one checkpoint.",
                        fmt::format("{} paths / {} path bytes", selected.size(), bytes));
    auto changes = git::collect_worktree_source_changes(checkout);
    if (!changes) return op_error(GitErrorKind::Unknown, "Couldn't verify the selected files.", changes.error());
    if (!changes->is_git_repo) return git::not_a_repo();
    // An expectation the request leaves out is not checked. HEAD comes before the snapshot, so
    // when both differ the answer names the branch.
    if (r.expected_source_head_sha && changes->head_sha != r.expected_source_head_sha)
        return std::unexpected(with_files(GitErrorKind::DirtyTree,
                                          "The project branch changed while you were reviewing it. Review the current "
                                          "list and try again.",
                                          selected));
    if (r.expected_source_snapshot_sha && changes->source_snapshot_sha != r.expected_source_snapshot_sha)
        return std::unexpected(with_files(GitErrorKind::DirtyTree,
                                          "The project files changed while you were reviewing them. Review the current "
                                          "list and try again.",
                                          selected));
    if (changes->total_count == 0) return op_error(GitErrorKind::NothingToCommit, "There's nothing new to save yet.");
    constexpr std::string_view kChanged =
        "The selected files changed while you were reviewing them. Review the current list and try again.";
    // Holds pointers into the collected list, which must stay unmodified while the map is in use.
    std::unordered_map<std::string, WorktreeSourceChange const*> current;
    for (auto const& c : changes->changes) current[c.path] = &c;
    std::vector<std::string> missing;
    for (auto const& p : selected)
        if (!current.contains(p)) missing.push_back(p);
    if (!missing.empty()) return std::unexpected(with_files(GitErrorKind::DirtyTree, std::string(kChanged), missing));
    // The reviewed list has to cover exactly the selected paths, each unchanged since.
    if (r.reviewed_changes) {
        std::unordered_map<std::string, WorktreeSourceChange const*> reviewed;
        for (auto const& c : *r.reviewed_changes) reviewed[c.path] = &c;
        std::vector<std::string> mismatched;
        for (auto const& p : selected) {
            auto it = reviewed.find(p);
            // Each selected path is known to be in current by now, so the lookup cannot insert a
            // null pointer.
            if (it == reviewed.end() || !same_change(*it->second, *current[p])) mismatched.push_back(p);
        }
        // The size check catches reviewed entries that were not selected: selected {a, b} against
        // reviewed {a, b, c} has no mismatch, but 3 differs from 2. No single path is to blame
        // then, so the whole selection is named.
        if (!mismatched.empty() || reviewed.size() != selected.size())
            return std::unexpected(with_files(GitErrorKind::DirtyTree, std::string(kChanged),
                                              mismatched.empty() ? selected : mismatched));
    }
    std::vector<std::string> pathspecs, new_files;
    std::set<std::string> added;
    for (auto const& p : selected) {
        auto const& change = *current[p];
        // Conflicted entries can exist without a merge under way, for instance after a stash
        // applied with conflicts, so the earlier merge check does not replace this one.
        if (change.status == git::WorktreeSourceChangeStatus::Unmerged)
            return std::unexpected(with_files(GitErrorKind::MergeConflict,
                                              "Resolve the conflicted files before saving this checkpoint.", {p}));
        append_reviewed_change_pathspecs(change, pathspecs, added);
        if (change.kind == git::WorktreeSourceChangeKind::Untracked) new_files.push_back(p);
    }
    // No commit yet and no answer from git are kept apart: the first goes on with an empty prev,
    // the second is refused.
    auto const read_prev = git::read_head_commit(checkout);
    if (!read_prev) return git::refuse_unanswered(read_prev.error());
    std::string const prev = read_prev->value_or("");
    auto const read_branch = git::read_checked_out_branch(checkout);
    if (!read_branch) return git::refuse_unanswered(read_branch.error());
    auto const reviewed_branch = *read_branch;
    bool const has_head = !prev.empty();
    std::string base = prev;
    // The empty tree stands in for the missing parent, so the same diffs work for a first commit
    // and show each file as added.
    if (!has_head) {
        auto empty = git::empty_tree_sha(checkout);
        if (!empty) return std::unexpected(empty.error());
        base = *empty;
    }
    // The tree serves the conflict-marker check alone. git's commit reads the selected files from
    // the working tree again.
    auto snapshot = snapshot_selected_working_tree(checkout, base, pathspecs);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto markers = handover::conflict_marker_files_between(checkout, base, *snapshot);
    if (!markers) return std::unexpected(markers.error());
    if (!markers->empty())
        return std::unexpected(with_files(GitErrorKind::MergeConflict,
                                          "The selected commit still contains newly added conflict markers. Resolve them "
                                          "before committing.",
                                          *markers, "isolated selected-tree diff found leftover conflict markers"));
    // Does more than build text: it resets the marks, then returns the error with any failure of
    // that reset added. Call it only when new_files is not empty, as a reset without paths would
    // reach the whole index.
    auto restore_text = [&](std::string const& err) {
        auto reset = reset_intent_to_add(checkout, new_files, has_head);
        return reset.success ? err : fmt::format("{}\nFailed to restore temporary index entries: {}", err, reset.stderr_text);
    };
    // New files are marked for the index before the commit: recorded first,
    // so a crash between the two does not leave them marked.
    std::optional<git::WriteIntent> record;
    if (!new_files.empty()) {
        auto begun = git::WriteIntent::begin(kSelectedCommitIntent, checkout, {{"prevHead", prev}, {"newFiles", new_files}});
        if (!begun) return std::unexpected(std::move(begun.error()));
        record.emplace(std::move(*begun));
    }
    if (!new_files.empty()) {
        // git commit refuses a pathspec it does not know, so untracked files need an entry first;
        // -N adds one without content. A failure may come after some paths were marked, so all of
        // them are restored.
        auto intent = git::run_git_full_strings(checkout, with_prefix({"--literal-pathspecs", "add", "-N", "--"}, new_files));
        if (!intent.success)
            return op_error(GitErrorKind::DirtyTree, "The selected new files changed before they could be staged.",
                            restore_text(intent.stderr_text));
    }
    // git commits on what HEAD names when it runs; it moves HEAD only from
    // the reviewed branch (or detached HEAD) at the reviewed commit: its hooks
    // decide while git holds the ref locks.
    std::optional<std::string> const reviewed_ref = git::branch_ref(reviewed_branch);
    auto hooks = git::ReviewedHeadHooks::prepare(
        checkout, {reviewed_ref, has_head ? std::optional<std::string>(prev) : std::nullopt});
    if (!hooks)
        return op_error(GitErrorKind::Unknown, "Couldn't create the selected commit. Nothing was merged.",
                        new_files.empty() ? hooks.error() : restore_text(hooks.error()));
    // --only takes the named paths from the working tree and leaves out whatever else is staged,
    // which stays staged for later.
    auto const [commit, verdict] =
        hooks->run(checkout, with_prefix({"--literal-pathspecs", "commit", "--only", "-m", message, "--"}, pathspecs));
    // A hook still at work when git was ended leaves the accepted commit.
    auto const ended = hooks->ended_after_move(checkout, commit);
    // Judged before git's exit status, because a refusing hook also makes the commit fail, and the
    // user should hear that the checkout changed and not a general error.
    if (verdict && verdict->kind != git::HeadVerdict::Kind::Accepted)
        return std::unexpected(with_files(GitErrorKind::DirtyTree,
                                          "The project branch changed while you were reviewing it. Review the current "
                                          "list and try again.",
                                          selected,
                                          [&] {
                                              auto why = fmt::format("git's commit on a checkout that changed after "
                                                                     "the review was refused: {}",
                                                                     verdict->detail);
                                              return new_files.empty() ? why : restore_text(why);
                                          }()));
    // A failed exit counts as failure only if HEAD did not move to an accepted commit before git
    // was ended.
    if (!commit.success && !ended)
        return op_error(GitErrorKind::Unknown, "Couldn't create the selected commit. Nothing was merged.",
                        new_files.empty() ? commit.stderr_text : restore_text(commit.stderr_text));
    // Without a verdict there is no commit id to check or undo, and a commit may stand, so the
    // index is left alone.
    if (!verdict) return std::unexpected(git::unjudged_head_move(commit.stderr_text));
    // The commit is the reviewed branch's; one that holds more than the
    // selected paths (a hook staged more) is moved back from, by
    // compare-and-swap, so a commit of the user's on top stays.
    std::string const made = verdict->commit;
    auto const only = commits_only(checkout, base, made, added);
    // The commit is kept here, since nothing has shown that it holds too much.
    if (!only)
        return std::unexpected(with_files(GitErrorKind::Unknown,
                                          "The selected files were committed, but Git gave no answer when asked what "
                                          "the commit holds. Review the commit before continuing.",
                                          selected, only.error().message()));
    if (!*only) {
        // On a detached HEAD the ref is HEAD itself, and --no-deref makes git update it directly.
        auto const ref = reviewed_ref.value_or("HEAD");
        // The last argument is the value the ref must still have. If the branch went from A to
        // made and the user has since committed C on top, the ref holds C, git refuses, and C
        // survives. A first commit has no earlier value to return to, so its ref is deleted and
        // the branch is without commits again. Neither form touches the index or the files.
        auto back = has_head ? git::run_git_full(checkout, {"update-ref", "--no-deref", ref, prev, made})
                             : git::run_git_full(checkout, {"update-ref", "--no-deref", "-d", ref, made});
        if (!back.success)
            return std::unexpected(with_files(GitErrorKind::Unknown,
                                              "The selected files were committed on a checkout that changed after "
                                              "the review, and that commit could not be taken back. Review the "
                                              "repository before continuing.",
                                              selected, back.stderr_text));
        return std::unexpected(with_files(GitErrorKind::DirtyTree,
                                          "The project branch changed while you were reviewing it. Review the current "
                                          "list and try again.",
                                          selected,
                                          fmt::format("git committed more than the selected paths on {} at {}; commit "
                                                      "{} was taken back",
                                                      optional_debug_form(reviewed_branch), prev, made)));
    }
    git::GitOpResult result;
    result.message = reviewed_branch
                         ? fmt::format("Selected files committed on \"{}\". Nothing was merged.", *reviewed_branch)
                         : "Selected files committed on the current checkout. Nothing was merged.";
    result.new_sha = made;
    result.branch = reviewed_branch;
    // Carries both ends of the move, prev and made. For a first commit prev is empty and has_head
    // is false.
    result.undo = git::UndoToken{"commit", reviewed_branch, prev, std::nullopt, has_head, reviewed_branch, made,
                                 std::nullopt};
    result.raw = ended;
    return result;
}

}  // namespace ravel::git_write
