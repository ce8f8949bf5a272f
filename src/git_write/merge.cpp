#include "git_write/merge.h"

#include <charconv>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/repository_check.h"
#include "git/repository_locks.h"
#include "git/reviewed_head_hooks.h"
#include "git/write_intent.h"
#include "git/write_runners.h"
#include "git_write/checkout_reads.h"
#include "git_write/merge_commit.h"
#include "git_write/merge_message.h"
#include "git_write/merge_recovery.h"
#include "git_write/merge_state_notes.h"
#include "handover/branch_move.h"
#include "handover/merge_guards.h"
#include "storage/session_queries.h"
#include "worktree/repository_identity.h"

namespace ravel::git_write {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

namespace {

// The conflicted files of "merge-tree --write-tree --name-only --no-messages
// -z": the fields after the tree id, each name's bytes as they stand, shown
// with U+FFFD where they are not UTF-8.
std::vector<std::string> merge_tree_conflict_files(std::string_view out) {
    std::vector<std::string> files;
    auto const fields = git::split_nul(out);
    for (std::size_t i = 1; i < fields.size(); ++i) files.push_back(utf8_lossy(fields[i]));
    return files;
}

// The commits the merge was reviewed for: the source into the destination
// branch, each at its reviewed commit.
struct ReviewedMerge {
    std::string const& source;
    std::string const& branch;
    std::string const& target_sha;
    std::string const& source_sha;
};

// The refusal for a merge git tried, or paused, on another state than the
// reviewed one, once the checkout is back as the user left it: the branch the
// checkout moved to, else the commits that moved.
GitOpError moved_after_review(ReviewedMerge const& m, std::optional<std::string> const& branch,
                              std::string const& target_found, std::string const& source_found, std::string raw) {
    if (branch != m.branch) {
        auto message =
            branch ? fmt::format("The merge target changed to \"{}\" after the preview. Refresh and review the merge "
                                 "again.",
                                 *branch)
                   : std::string("The merge target changed to a detached HEAD after the preview. Refresh and review "
                                 "the merge again.");
        return GitOpError::make(GitErrorKind::StalePreview, std::move(message),
                                fmt::format("expected target {}, found {}; {}", debug_quote(m.branch),
                                            optional_debug_form(branch), raw));
    }
    return GitOpError::make(GitErrorKind::StalePreview,
                            "The source or destination received new commits after the preview. Refresh and review the "
                            "merge again.",
                            fmt::format("source expected {}, found {}; target expected {}, found {}; {}", m.source_sha,
                                        source_found, m.target_sha, target_found, raw));
}

GitOpError merge_not_proven(std::string const& merge_stderr, std::string const& why) {
    return GitOpError::make(GitErrorKind::Unknown,
                            "Git could not prove that the failed merge restored the destination. Do not commit; "
                            "inspect the repository before continuing.",
                            fmt::format("merge failed: {}; restoration failed: {}", merge_stderr, why));
}

// A refused or aborted merge whose checkout could not be read afterwards to
// name what moved: the run that gave no answer, after what was done.
GitOpError unnamed_move(git::GitNoAnswer const& none, std::string const& done) {
    GitOpError e = git::unanswered(none);
    e.raw = fmt::format("{}; {}", done, e.raw);
    return e;
}

// Where a checkout stands, for an answer's raw text: the branch or commit,
// or why git gave no answer for it.
std::string branch_text(git::GitRead<std::optional<std::string>> const& branch) {
    return branch ? optional_debug_form(*branch) : branch.error().message();
}
std::string commit_text(git::GitRead<std::optional<std::string>> const& commit) {
    return commit ? commit->value_or("") : commit.error().message();
}

// git merged on a checkout the user moved just before (a switch, a commit of
// their own, a moved source), and its move of HEAD was refused: the index and
// files it wrote there go back to what HEAD holds (git's refusing read), the
// merge state it left is dropped, and the answer names what moved.
GitOpError refused_merge(std::filesystem::path const& checkout, ReviewedMerge const& m, git::HeadVerdict const& verdict,
                         std::string const& merge_stderr) {
    auto const branch = git::read_checked_out_branch(checkout);
    auto const head = git::read_head_commit(checkout);
    auto const where = fmt::format("git merged on {} at {}", branch_text(branch), commit_text(head));
    if (auto back = git::put_back_refused_move(checkout, verdict.commit); !back)
        return merge_not_proven(merge_stderr, fmt::format("{}; its merge {} was refused, but the files it wrote could "
                                                          "not be put back: {}",
                                                          where, verdict.commit, back.error()));
    (void)git::run_git_full(checkout, {"merge", "--quit"});
    auto const done = fmt::format("{}; its merge {} was refused ({})", where, verdict.commit, verdict.detail);
    if (!branch) return unnamed_move(branch.error(), done);
    if (!head) return unnamed_move(head.error(), done);
    auto const merged_source = git::read_object_id(checkout, verdict.commit + "^2", "commit");
    return moved_after_review(m, *branch, head->value_or(""), commit_text(merged_source), done);
}

// A merge git paused on another state than the reviewed one is aborted,
// which leaves what the user had there as it was.
GitOpError abort_unreviewed_pause(std::filesystem::path const& checkout, ReviewedMerge const& m,
                                  std::optional<std::string> const& merge_head, std::string const& merge_stderr) {
    auto const source_now = git::exact_local_branch_sha(checkout, m.source);
    if (!source_now) return merge_not_proven(merge_stderr, source_now.error().message());
    if (!merge_head || (*merge_head != m.source_sha && merge_head != *source_now))
        return merge_not_proven(merge_stderr, "git paused a merge on a checkout that moved after the review");
    auto const branch = git::read_checked_out_branch(checkout);
    auto const head = git::read_head_commit(checkout);
    auto const where = fmt::format("git paused a merge on {} at {}", branch_text(branch), commit_text(head));
    auto abort = git::run_git_full(checkout, {"merge", "--abort"});
    auto const left = git::read_object_id(checkout, "MERGE_HEAD", "commit");
    auto const unmerged = handover::unmerged_paths(checkout);
    if (!abort.success || !left || *left || !unmerged || !unmerged->empty())
        return merge_not_proven(merge_stderr, fmt::format("{}; abort: {}", where,
                                                          !abort.success ? abort.stderr_text
                                                          : !left        ? left.error().message()
                                                                         : std::string("it left the merge")));
    auto const done = fmt::format("{}; it was aborted", where);
    if (!branch) return unnamed_move(branch.error(), done);
    if (!head) return unnamed_move(head.error(), done);
    return moved_after_review(m, *branch, head->value_or(""), *merge_head, done);
}

// Why a merge commit made off the checkout did not move in: the branch is
// where it was (or, for NotRestored, could not be put back), and the answer
// names what the user did meanwhile.
GitOpError refused_move(std::filesystem::path const& checkout, ReviewedMerge const& m, std::string const& commit,
                        handover::BranchMoveError const& e) {
    auto const raw = fmt::format("the merge {} was not moved in: {}", commit, e.error.raw.empty() ? e.error.message
                                                                                                  : e.error.raw);
    switch (e.stop) {
        case handover::BranchMoveStop::Refused:
        case handover::BranchMoveStop::Busy: return e.error;
        case handover::BranchMoveStop::FilesChanged: {
            // A switch of the user's whose index stopped the move may have
            // moved HEAD since: the answer then names where the checkout went.
            auto holds = git::read_checkout_holds(checkout, m.branch, m.target_sha);
            if (!holds) return unnamed_move(holds.error(), raw);
            if (!*holds) break;
            GitOpError dirty = GitOpError::make(
                GitErrorKind::DirtyTree, "Commit or discard the destination checkout's uncommitted files before merging.",
                raw);
            attach_uncommitted_files(dirty, checkout);
            return dirty;
        }
        case handover::BranchMoveStop::NotRestored:
            return merge_not_proven(fmt::format("its commit {} moved the branch", commit), e.error.raw);
        case handover::BranchMoveStop::BranchMoved:
        case handover::BranchMoveStop::CheckoutMoved: break;
    }
    auto const branch = git::read_checked_out_branch(checkout);
    if (!branch) return unnamed_move(branch.error(), raw);
    auto const head = git::read_head_commit(checkout);
    if (!head) return unnamed_move(head.error(), raw);
    auto const source = git::exact_local_branch_sha(checkout, m.source);
    return moved_after_review(m, *branch, head->value_or(""), commit_text(source), raw);
}

// A merge with no conflict, made without touching the checkout: the merge
// commit of the reviewed commits is made in the object database, then the
// branch moves to it from the reviewed commit with the files following, as
// one proven move (handover/branch_move). A switch, a commit or a save of the
// user's meanwhile is kept, and the branch stays where the user left it.
// Around the move it leaves what git merge leaves: ORIG_HEAD at the commit
// before the merge, the reflog entries git merge writes, its automatic
// maintenance.
std::expected<git::GitOpResult, GitOpError> merge_off_checkout(std::filesystem::path const& checkout,
                                                               ReviewedMerge const& m, MergeCommitSpec const& spec,
                                                               OffCheckoutMerge const& plan) {
    auto const not_made = [&](std::string raw) {
        return GitOpError::make(GitErrorKind::Unknown,
                                fmt::format("Couldn't bring in \"{}\". The destination was restored; nothing was "
                                            "committed.",
                                            m.source),
                                std::move(raw));
    };
    auto commit = make_merge_commit(checkout, spec, plan);
    if (!commit)
        return std::unexpected(not_made(fmt::format("merge failed: {}; recovery: merge failed before changing the "
                                                    "destination",
                                                    commit.error())));
    // Under the checkout's HEAD lock and git's index lock: the source still
    // as reviewed, and no merge of the user's begun there; then the move
    // proves HEAD on the branch at the reviewed commit and the index at its
    // tree, as git merge reads the index under its lock and refuses one with
    // changes. Then ORIG_HEAD, as git merge writes it before it merges: the
    // commit HEAD holds.
    auto proof = [&]() -> std::expected<void, GitOpError> {
        if (auto merging = handover::ensure_no_merge_in_progress(checkout); !merging)
            return std::unexpected(merging.error());
        auto const source_now = git::exact_local_branch_sha(checkout, m.source);
        if (!source_now) return git::refuse_unanswered(source_now.error());
        if (*source_now != m.source_sha)
            return std::unexpected(moved_after_review(m, m.branch, m.target_sha, source_now->value_or(""),
                                                      "the source moved before the merge moved in"));
        return {};
    };
    auto orig_head = [&]() -> std::expected<void, GitOpError> {
        if (auto orig = write_orig_head(checkout, m.target_sha); !orig)
            return std::unexpected(not_made(fmt::format("merge failed: {}; recovery: merge failed before changing "
                                                        "the destination",
                                                        orig.error())));
        return {};
    };
    handover::BranchMove move{m.branch, m.target_sha, *commit, handover::CheckoutFollows::IndexAndFiles,
                              fmt::format("{}: Merge made by the 'ort' strategy.", merge_reflog_action(m.source))};
    move.index_at_from = true;
    auto moved = handover::move_checked_out_branch(checkout, move, proof, orig_head);
    if (!moved) return std::unexpected(refused_move(checkout, m, *commit, moved.error()));
    run_after_merge(checkout, spec, plan);
    git::GitOpResult result;
    result.message = fmt::format("Merged \"{}\" into \"{}\".", m.source, m.branch);
    result.undo = git::UndoToken{"merge", m.branch, m.target_sha, std::nullopt, true, m.branch, *commit, std::nullopt};
    result.new_sha = *commit;
    result.branch = m.branch;
    return result;
}

// The branch a session's worktree holds: none where the folder is gone or is
// no repository any more (git's own words), or where HEAD is detached.
git::GitRead<std::optional<std::string>> session_branch(std::filesystem::path const& worktree) {
    std::error_code ec;
    if (!std::filesystem::is_directory(worktree, ec)) return std::optional<std::string>();
    auto ref = git::read_git_lookup(worktree, {"symbolic-ref", "-q", "HEAD"}, {1, {}},
                                    {.answers = {git::kNotARepository}});
    if (!ref) return ref;
    return git::branch_of_ref(*ref);
}

}  // namespace

std::expected<MergePreview, GitOpError> merge_branch_preview(std::filesystem::path const& checkout,
                                                             std::string const& source) {
    auto write = git::lock_repo_write(checkout);
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    auto source_sha = git::exact_local_branch_sha(checkout, source);
    if (!source_sha) return git::refuse_unanswered(source_sha.error());
    if (!*source_sha) return git::branch_gone(source);
    MergePreview p;
    p.source_sha = **source_sha;
    auto branch = git::read_checked_out_branch(checkout);
    if (!branch) return git::refuse_unanswered(branch.error());
    if (!*branch)
        return op_error(GitErrorKind::DetachedHead,
                        "Switch the destination checkout to a branch before previewing a merge.");
    p.target_branch = **branch;
    auto target = git::read_head_commit(checkout);
    if (!target) return git::refuse_unanswered(target.error());
    if (!*target) return op_error(GitErrorKind::DetachedHead, "The destination checkout has no commit to merge into.");
    p.target_sha = **target;
    // git answers 1 without a word for commits that share no history.
    auto fork = git::read_git_lookup(checkout, {"merge-base", p.target_sha, p.source_sha}, {1, {}});
    if (!fork || !*fork || (*fork)->empty())
        return op_error(GitErrorKind::Unknown,
                        "Couldn't determine where the source branch forked from the destination.",
                        fork ? "The source and destination may not share any commit history." : fork.error().message());
    p.fork_sha = **fork;
    auto counted = git::read_git_text(checkout, {"rev-list", "--count", p.target_sha + ".." + p.source_sha});
    auto count = counted ? git::parse_u32_count(*counted) : std::nullopt;
    if (!count)
        return op_error(GitErrorKind::Unknown, "Couldn't count the commits in this merge.",
                        counted ? std::string() : counted.error().message());
    p.commits_brought = *count;
    auto names = git::read_git_output(checkout, {"diff", "--name-only", "-z", p.target_sha, p.source_sha});
    if (!names)
        return op_error(GitErrorKind::Unknown, "Couldn't determine which files the merge would change.",
                        names.error().message());
    p.files_changed = static_cast<std::uint32_t>(git::split_nul(*names).size());
    auto fast_forward = git::strict_is_ancestor(checkout, p.target_sha, p.source_sha);
    if (!fast_forward) return std::unexpected(fast_forward.error());
    p.fast_forward = *fast_forward;
    // A preview changes nothing: the merge runs as a read, without the
    // repository's own merge drivers or filters. git answers 1 for a merge
    // that conflicts (the tree, then the conflicted files), and 129 where it
    // has no write mode.
    std::vector<std::string> const merge_tree = {"merge-tree",  "--write-tree", "--name-only", "--no-messages",
                                                 "-z",          p.target_sha,   p.source_sha};
    auto const unpredicted = [](git::GitNoAnswer const& none) {
        return op_error(GitErrorKind::Unknown, "Couldn't determine whether the merge would conflict.", none.message());
    };
    auto const tree = git::read_git(checkout, merge_tree, {.leave_untouched = true, .answers = {{1, {}}}});
    if (tree && tree->code == 1) {
        p.will_conflict = true;
        p.conflict_files = merge_tree_conflict_files(tree->out);
    } else if (!tree && tree.error().cause == git::GitNoAnswer::Cause::Exit && tree.error().code == 129) {
        auto legacy = handover::read_legacy_merge_tree_conflicts(checkout, p.target_sha, p.source_sha);
        if (!legacy) return unpredicted(legacy.error());
        p.will_conflict = legacy->conflict;
        p.conflict_files = std::move(legacy->files);
    } else if (!tree) {
        return unpredicted(tree.error());
    }
    p.up_to_date = p.commits_brought == 0;
    return p;
}

std::expected<std::string, std::string> restore_failed_merge(std::filesystem::path const& checkout,
                                                             handover::MergeDestinationSnapshot const& s) {
    if (handover::prove_merge_destination_restored(checkout, s)) return std::string("merge failed before changing the destination");
    auto abort = git::run_git_full(checkout, {"merge", "--abort"});
    if (handover::prove_merge_destination_restored(checkout, s))
        return std::string("git merge --abort restored the exact destination");
    // The reset runs only on the checkout git merged on, as read here.
    auto head = git::read_head_commit(checkout);
    auto branch = git::read_checked_out_branch(checkout);
    bool reset_ok = false;
    std::string reset_text;
    if (head && *head == s.head && branch && *branch == s.branch) {
        auto reset = git::run_git_full(checkout, {"reset", "--merge", s.head});
        reset_ok = reset.success;
        reset_text = reset.stderr_text;
    } else {
        reset_text = fmt::format("reset refused because checkout identity moved to branch {}, HEAD {}",
                                 branch_text(branch), head ? optional_debug_form(*head) : head.error().message());
    }
    auto proof = handover::prove_merge_destination_restored(checkout, s);
    if (proof) return std::string("git reset --merge restored the exact destination");
    return std::unexpected(fmt::format("abort ok={}: {}; reset ok={}: {}; restoration proof: {}", abort.success,
                                       abort.stderr_text, reset_ok, reset_text, proof.error()));
}

std::expected<git::GitOpResult, GitOpError> merge_branch(std::filesystem::path const& checkout, MergeRequest const& r) {
    auto write = git::lock_repo_write(checkout);
    // A merge in this checkout a crash cut short is settled first.
    git::recover_interrupted_intents(kCheckoutMergeIntent, checkout, recover_checkout_merge);
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    if (auto merging = handover::ensure_no_merge_in_progress(checkout); !merging) return std::unexpected(merging.error());
    auto read_source = git::exact_local_branch_sha(checkout, r.source);
    if (!read_source) return git::refuse_unanswered(read_source.error());
    auto const& source_sha = *read_source;
    if (!source_sha) return git::branch_gone(r.source);
    auto read_current = git::read_checked_out_branch(checkout);
    if (!read_current) return git::refuse_unanswered(read_current.error());
    auto const& current = *read_current;
    if (!current)
        return op_error(GitErrorKind::DetachedHead, "Switch the destination checkout to a branch before merging.");
    auto refresh = [](char const* raw) {
        return op_error(GitErrorKind::StalePreview, "Refresh the merge preview before merging.", raw);
    };
    if (!r.expected_target) return refresh("The reviewed destination branch was missing.");
    if (!r.expected_source_sha) return refresh("The reviewed source commit was missing.");
    if (!r.expected_target_sha) return refresh("The reviewed destination commit was missing.");
    if (*r.expected_target != *current)
        return op_error(GitErrorKind::StalePreview,
                        fmt::format("The merge target changed to \"{}\" after the preview. Refresh and review the merge "
                                    "again.",
                                    *current),
                        fmt::format("expected target {}, found {}", debug_quote(*r.expected_target),
                                    debug_quote(*current)));
    auto read_target = git::read_head_commit(checkout);
    if (!read_target) return git::refuse_unanswered(read_target.error());
    auto const& target_sha = *read_target;
    if (!target_sha)
        return op_error(GitErrorKind::NoCommits, "The destination has no commit to merge into.",
                        "HEAD did not resolve before merge");
    if (*source_sha != *r.expected_source_sha || *target_sha != *r.expected_target_sha)
        return op_error(GitErrorKind::StalePreview,
                        "The source or destination received new commits after the preview. Refresh and review the "
                        "merge again.",
                        fmt::format("source expected {}, found {}; target expected {}, found {}", *r.expected_source_sha,
                                    *source_sha, *r.expected_target_sha, *target_sha));
    auto dirty = uncommitted_files(checkout);
    if (!dirty) return std::unexpected(dirty.error());
    if (!dirty->empty()) {
        GitOpError e = GitOpError::make(GitErrorKind::DirtyTree,
                                        "Commit or discard the destination checkout's uncommitted files before merging.");
        e.files = std::move(*dirty);
        return std::unexpected(std::move(e));
    }
    // "Already merged" only where git counted no commit to bring in.
    auto counted = git::read_git_text(checkout, {"rev-list", "--count", *target_sha + ".." + *source_sha});
    if (!counted) return git::refuse_unanswered(counted.error());
    auto const count = git::parse_u32_count(*counted);
    if (!count)
        return op_error(GitErrorKind::Unknown, "Couldn't count the commits in this merge.",
                        fmt::format("git rev-list --count answered {}", debug_quote(*counted)));
    if (*count == 0)
        return git::GitOpResult{fmt::format("Branch \"{}\" is already merged into \"{}\".", r.source, *current),
                                std::nullopt, std::nullopt, *current};
    std::string const message = r.message ? std::string(trim(*r.message)) : std::string();
    ReviewedMerge const reviewed{r.source, *current, *target_sha, *source_sha};
    // A merge with no conflict is made off the checkout where git merge
    // would make the same; any other (a hook git runs during the merge, a
    // conflict, ...) is git merge's own, in the checkout.
    MergeCommitSpec const spec{r.source, *current, *target_sha, *source_sha, message};
    if (auto plan = plan_off_checkout_merge(checkout, spec)) return merge_off_checkout(checkout, reviewed, spec, *plan);

    auto snapshot = handover::capture_merge_destination(checkout);
    if (!snapshot) return std::unexpected(snapshot.error());
    std::vector<std::string> args{"merge", "--no-ff"};
    if (!message.empty()) args.insert(args.end(), {"-m", message});
    args.push_back("refs/heads/" + r.source);
    // Recorded before git runs: a crash while git merges in the checkout (a
    // hook that hangs, say) is settled by the next start, which brings the
    // checkout back to the reviewed state where no merge commit was made.
    auto auto_merge = git::read_git_lookup(checkout, {"rev-parse", "--verify", "--quiet", "AUTO_MERGE"}, {1, {}});
    if (!auto_merge) return git::refuse_unanswered(auto_merge.error());
    CheckoutMergeRecord record{*current,  *target_sha, snapshot->index_tree, snapshot->worktree_tree, r.source,
                               *source_sha, *auto_merge};
    // Beside the record, the notes of what git has written at each of its
    // hook points: removed after it, so a crash between the two leaves notes
    // alone, which the next merge or recovery removes.
    std::optional<MergeNotesFile> notes;
    sweep_orphan_merge_notes();
    auto intent = git::WriteIntent::begin(kCheckoutMergeIntent, checkout, checkout_merge_details(record));
    if (!intent) return std::unexpected(intent.error());
    auto const notes_file = make_merge_notes_file(intent->id());
    if (!notes_file)
        return op_error(GitErrorKind::Unknown, "Couldn't record the Git write before starting it. Nothing was changed.",
                        notes_file.error());
    notes.emplace(*notes_file);
    // git moves HEAD only from the reviewed branch at the reviewed commit, to
    // a merge of the reviewed commits: its hooks decide while git holds the
    // ref locks, and write the merge down before the ref moves.
    git::ReviewedHead const reviewed_head{"refs/heads/" + *current, *target_sha, std::nullopt, std::nullopt,
                                          std::vector<std::string>{*target_sha, *source_sha}};
    auto hooks = git::ReviewedHeadHooks::prepare_noting_merge(checkout, reviewed_head, notes->path());
    if (!hooks)
        return op_error(GitErrorKind::Unknown,
                        fmt::format("Couldn't bring in \"{}\". The destination was restored; nothing was committed.",
                                    r.source),
                        hooks.error());
    auto const [merged, verdict] = hooks->run(checkout, args);
    // From here on, a merge git paused is the call's own answer.
    record.git_ended = true;
    if (auto advanced = intent->advance(checkout_merge_details(record)); !advanced)
        spdlog::warn("[git] {}: {}", advanced.error().message, advanced.error().raw);
    if (verdict && verdict->kind != git::HeadVerdict::Kind::Accepted)
        return std::unexpected(refused_merge(checkout, reviewed, *verdict, merged.stderr_text));
    if (merged.success) {
        if (!verdict) return std::unexpected(git::unjudged_head_move(merged.stderr_text));
        git::GitOpResult result;
        result.message = fmt::format("Merged \"{}\" into \"{}\".", r.source, *current);
        result.undo = git::UndoToken{"merge", *current, snapshot->head, std::nullopt, true, *current, verdict->commit,
                                     std::nullopt};
        result.new_sha = verdict->commit;
        result.branch = *current;
        return result;
    }
    // What git left is judged only from reads git answered: where it gave
    // none, the checkout stays as git left it and the answer says so.
    auto unmerged = handover::unmerged_paths(checkout);
    if (!unmerged)
        return std::unexpected(merge_not_proven(
            merged.stderr_text, fmt::format("{} {}", unmerged.error().message, unmerged.error().raw)));
    auto paths = std::move(*unmerged);
    // git paused where it left MERGE_HEAD (a hook's refusal) or conflicts.
    auto const merge_head =
        git::read_git_lookup(checkout, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"}, {1, {}});
    if (!merge_head) return std::unexpected(merge_not_proven(merged.stderr_text, merge_head.error().message()));
    if (*merge_head || !paths.empty()) {
        auto const holds = git::read_checkout_holds(checkout, *current, *target_sha);
        if (!holds) return std::unexpected(merge_not_proven(merged.stderr_text, holds.error().message()));
        if (!*holds || (*merge_head && **merge_head != *source_sha))
            return std::unexpected(abort_unreviewed_pause(checkout, reviewed, *merge_head, merged.stderr_text));
        GitOpError e = paths.empty()
                           ? GitOpError::make(GitErrorKind::MergeConflict,
                                              "Git paused before completing the merge. Review or abort the pending "
                                              "merge before continuing.",
                                              merged.stderr_text)
                           : GitOpError::make(GitErrorKind::MergeConflict, "Some changes overlap and need a careful merge.",
                                              merged.stderr_text);
        e.files = std::move(paths);
        return std::unexpected(std::move(e));
    }
    auto restored = restore_failed_merge(checkout, *snapshot);
    if (restored)
        return op_error(GitErrorKind::Unknown,
                        fmt::format("Couldn't bring in \"{}\". The destination was restored; nothing was committed.",
                                    r.source),
                        fmt::format("merge failed: {}; recovery: {}", merged.stderr_text, *restored));
    return std::unexpected(merge_not_proven(merged.stderr_text, restored.error()));
}

std::expected<void, GitOpError> reject_session_owned_branch_merge(Database& db, bool supervised_integration,
                                                                  std::filesystem::path const& project,
                                                                  std::string const& source) {
    if (!supervised_integration) return {};
    constexpr std::string_view kUnverified =
        "Couldn't verify whether a Ravelthorn session owns this branch. Nothing was changed.";
    auto identity = worktree::canonical_git_common_dir(project);
    if (!identity) {
        // A repository git refuses answers with git's own words and remedy.
        if (auto why = git::check_work_tree(project).refused)
            return std::unexpected(git::refused_repository_error(*why));
        return op_error(GitErrorKind::Unknown, std::string(kUnverified), identity.error());
    }
    auto sessions = list_sessions(db);
    if (!sessions) return op_error(GitErrorKind::Unknown, std::string(kUnverified), sessions.error().message());
    for (auto const& s : *sessions) {
        if (s.status == "closed" || s.status == "errored" || s.isolation != "worktree") continue;
        if (!s.worktree_path || trim(*s.worktree_path).empty()) continue;
        auto repo = worktree::canonical_git_common_dir(*s.worktree_path);
        if (!repo) repo = worktree::canonical_git_common_dir(s.project_path);
        if (!repo || *repo != *identity) continue;
        auto live = session_branch(*s.worktree_path);
        if (!live)
            return op_error(GitErrorKind::Unknown, std::string(kUnverified),
                            fmt::format("session {} owns worktree {}: {}", s.id, *s.worktree_path,
                                        live.error().message()));
        if (s.branch == source || *live == source)
            return op_error(GitErrorKind::BranchMismatch,
                            fmt::format("Branch \"{}\" belongs to a Ravelthorn session. Open its Commit & Merge or "
                                        "Merge action instead.",
                                        source),
                            fmt::format("session {} owns worktree {}; persisted branch {}; live branch {}", s.id,
                                        *s.worktree_path, optional_debug_form(s.branch), optional_debug_form(*live)));
    }
    return {};
}

}  // namespace ravel::git_write
