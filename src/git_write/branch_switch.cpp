/*
 * Moves a checkout to another branch in two halves. The preview reads what a switch would touch
 * and returns ids of HEAD, the index and the working files; the switch takes those ids back and
 * refuses when the checkout or target no longer matches them. Uncommitted files are carried along,
 * stashed or committed first, as the strategy asks. Each finished preparation is kept in a
 * Preparation, which the failure paths read to undo it, while a write intent records the same
 * steps on the side for recovery after a crash. Both halves hold the repository write lock
 * throughout, and the switch runs recovery before its first read of the target.
 */
#include "git_write/branch_switch.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/checkout_index_lock.h"
#include "git/exit_answers.h"
#include "git/filtered_form.h"
#include "git/git_runner.h"
#include "git/index_flags.h"
#include "git/index_snapshot.h"
#include "git/repository_check.h"
#include "git/repository_locks.h"
#include "git/reviewed_head_hooks.h"
#include "git/worktree_snapshot.h"
#include "git/stash_trees.h"
#include "git/write_intent.h"
#include "git/write_runners.h"
#include "git_write/checkout_reads.h"
#include "git_write/interrupted_writes.h"
#include "git_write/switch_recovery.h"
#include "handover/branch_move.h"
#include "handover/checkout_readers.h"
#include "handover/merge_guards.h"
#include "json/members.h"

namespace ravel::git_write {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

namespace {

constexpr std::string_view kCheckoutChanged =
    "The current checkout changed after the preview. Refresh and review the switch again.";
constexpr std::string_view kProofChanged = "source HEAD, index, or working-tree proof changed";

std::unexpected<GitOpError> checkout_changed() {
    return op_error(GitErrorKind::StalePreview, std::string(kCheckoutChanged), std::string(kProofChanged));
}

// Keeps the order of dirty, not that of changing, and looks each name up in a set. With dirty {a,
// b, c} and changing {c, d, a} the result is {a, c}. Either list being empty gives an empty
// result.
std::vector<std::string> collisions(std::vector<std::string> const& dirty, std::vector<std::string> const& changing) {
    std::set<std::string> set(changing.begin(), changing.end());
    std::vector<std::string> out;
    for (auto const& f : dirty)
        if (set.contains(f)) out.push_back(f);
    return out;
}

// Whether the files a look finds now (now_tree) are still the reviewed ones:
// the same tree, or the reviewed files as git stores them (see
// git/filtered_form.h); a refusal where git could not tell.
std::expected<bool, GitOpError> reviewed_files_held(std::filesystem::path const& checkout,
                                                    std::string const& reviewed_tree, std::string const& now_tree) {
    auto form = git::is_git_form_of(checkout, reviewed_tree, now_tree);
    if (!form)
        return op_error(GitErrorKind::Unknown,
                        "Git could not compare the checkout's files with the reviewed ones. Nothing was changed.",
                        form.error());
    return *form;
}

// A remote target whose local branch name already exists is refused: the
// user picks that local branch instead.
std::expected<void, GitOpError> no_local_branch_of(std::filesystem::path const& checkout,
                                                   git::ResolvedBranchTarget const& target) {
    // Only a remote target would create a local branch, so for a local one the existing name is
    // the very branch to switch to and there is nothing to refuse.
    if (!target.is_remote) return {};
    auto local = git::branch_exists(checkout, target.local_name);
    if (!local) return git::refuse_unanswered(local.error());
    if (*local)
        return op_error(GitErrorKind::BranchExists,
                        fmt::format("A local branch named \"{}\" already exists. Choose that local branch instead.",
                                    target.local_name));
    return {};
}

// The paths that differ between HEAD and the target, in git's order.
std::expected<std::vector<std::string>, GitOpError> changing_files(std::filesystem::path const& checkout,
                                                                   std::string const& full_ref) {
    // Two commits are compared here, so uncommitted edits do not show up in the list; they come
    // from changed_files and meet this list in collisions. With -z git ends each path with a NUL
    // and does not quote it, so names with spaces or newlines arrive whole.
    auto listed = handover::read_nul_paths(checkout, {"diff", "--name-only", "-z", "HEAD", full_ref});
    if (!listed) return git::refuse_unanswered(listed.error());
    return std::move(*listed);
}

std::string join_notes(std::vector<std::string> const& notes) {
    std::string out;
    for (auto const& n : notes) out += (out.empty() ? "" : "\n") + n;
    return out;
}

// What lands in files depends on the caller: the check before the switch passes the holder it
// read, while switch_error passes the colliding files.
GitOpError in_use(std::string const& name, std::vector<std::string> files) {
    GitOpError e = GitOpError::make(
        GitErrorKind::BranchInUse,
        fmt::format("\"{}\" is already checked out in another workspace — a branch can only be checked out in one "
                    "place at a time.",
                    name));
    e.files = std::move(files);
    return e;
}

// Turns git's stderr into an error kind by matching its English phrases, in order: branch held
// elsewhere first, then overwritten files, then an unknown reference. The notes are what the
// rollback could not do. An empty list means the earlier state is back, and the message says the
// checkout was kept; one note is enough to ask for a look at Git instead.
GitOpError switch_error(std::string const& name, std::string const& stderr_text,
                        std::vector<std::string> const& collision_files, std::vector<std::string> const& notes) {
    std::string raw = notes.empty() ? stderr_text : stderr_text + "\n" + join_notes(notes);
    if (stderr_text.find("already checked out") != std::string::npos ||
        stderr_text.find("already used by worktree") != std::string::npos) {
        // The message for a held branch has no wording for a failed rollback, so any notes reach
        // the caller through raw alone, which was joined above before this branch is taken.
        GitOpError e = in_use(name, collision_files);
        e.raw = std::move(raw);
        return e;
    }
    GitErrorKind kind = GitErrorKind::Unknown;
    // Known collisions settle the kind before git's text is looked at: with one colliding file and
    // a stderr of "invalid reference" the answer is still DirtyTree. The text decides only when
    // the list is empty.
    if (!collision_files.empty() || stderr_text.find("would be overwritten by checkout") != std::string::npos ||
        stderr_text.find("would be overwritten by merge") != std::string::npos)
        kind = GitErrorKind::DirtyTree;
    else if (stderr_text.find("invalid reference") != std::string::npos ||
             stderr_text.find("unknown") != std::string::npos)
        kind = GitErrorKind::BranchNotFound;
    GitOpError e = GitOpError::make(
        kind,
        notes.empty() ? fmt::format("Couldn't switch to \"{}\". Your current checkout was kept.", name)
                      : fmt::format("Couldn't switch to \"{}\", and Git could not fully restore the prior working "
                                    "state. Review Git before continuing.",
                                    name),
        std::move(raw));
    e.files = collision_files;
    return e;
}

// Moves HEAD back from the switch commit and restores the index; a note when
// anything could not be done.
std::string rollback_switch_commit(std::filesystem::path const& checkout, std::string const& prev_head,
                                   std::string const& switch_commit, std::optional<std::string> const& prev_branch,
                                   git::IndexSnapshot const& index) {
    // Branch and commit must both still be what the switch left. If either has moved on, the
    // commit is no longer just the switch's to take back, so the function stops with a note before
    // it changes a ref or the index.
    auto branch = git::read_checked_out_branch(checkout);
    if (!branch) return fmt::format("commit rollback refused: {}", branch.error().message());
    if (*branch != prev_branch)
        return fmt::format("commit rollback refused: expected branch {}, found {}", optional_debug_form(prev_branch),
                           optional_debug_form(*branch));
    auto head = git::read_head_commit(checkout);
    if (!head) return fmt::format("commit rollback refused: {}", head.error().message());
    if (*head != switch_commit)
        return fmt::format("commit rollback refused: expected HEAD {}, found {}", switch_commit, head->value_or(""));
    // The last argument is the old value git must find, so the ref moves only if it still holds
    // the switch commit, even if something changed since the read above. update-ref follows HEAD
    // to its branch and leaves the index and the files alone, so the committed edits stay on disk.
    auto moved = git::run_git_full(checkout, {"update-ref", "HEAD", prev_head, switch_commit});
    if (!moved.success) return fmt::format("commit rollback: {}", moved.stderr_text);
    // Comes after the ref has moved, because the saved index belongs to prev_head. Restoring it
    // first and then failing to move HEAD would pair the old staging with the new commit. An empty
    // string tells the caller that everything went back.
    auto restored = index.restore();
    return restored ? std::string() : restored.error();
}

// What the strategy prepared before the switch.
struct Preparation {
    // At most one of the two commits is set, since a switch uses one strategy. index is filled
    // together with switch_commit, and the rollback dereferences it on that ground. All three stay
    // empty for a clean checkout or for Carry.
    std::optional<std::string> switch_commit;
    std::optional<git::IndexSnapshot> index;
    std::optional<std::string> stash_commit;
};

// Undoes whichever preparation was made and returns an empty string when it worked or when there
// was none. It must run with the checkout back on the previous branch: the commit path refuses
// elsewhere, and the stash path would apply the files to whatever is checked out.
std::string rollback_switch_preparation(std::filesystem::path const& checkout, Preparation const& prep,
                                        std::string const& prev_head, std::optional<std::string> const& prev_branch,
                                        std::optional<SwitchSourceProof> const& first_proof) {
    if (prep.switch_commit) return rollback_switch_commit(checkout, prev_head, *prep.switch_commit, prev_branch, *prep.index);
    if (prep.stash_commit && first_proof) {
        // The stash is named by its commit id, so a later push that shifts the stash list cannot
        // make this apply a different one. --index brings back the staged selection as well as the
        // files, and apply, unlike pop, leaves the entry in the list as a backup.
        auto applied = git::run_git_full(checkout, {"stash", "apply", "--index", *prep.stash_commit});
        if (!applied.success) return fmt::format("stash rollback: {}", applied.stderr_text);
        // A successful apply is not taken as proof. The three ids are computed again and compared
        // with those from before the stash, so a different HEAD, staging or file content becomes a
        // note.
        auto proof = switch_source_proof(checkout);
        if (!proof)
            return fmt::format("stash rollback could not verify the restored source: {}; the backup stash was kept",
                               proof.error().raw);
        if (!(*proof == *first_proof))
            return fmt::format(
                "stash rollback restored a different source proof: expected {}, found {}; the backup stash was kept",
                debug_form(*first_proof), debug_form(*proof));
    }
    return {};
}

// The index goes back only while the checkout still holds the branch and
// commit it was saved on: after a user's own switch or commit it is theirs.
GitOpError commit_error_after_restoring_index(std::filesystem::path const& checkout,
                                              std::optional<std::string> const& prev_branch,
                                              std::string const& prev_head, git::IndexSnapshot const& index,
                                              std::string const& message, std::string const& raw) {
    // Three outcomes feed one value: the checkout still holds the saved branch and commit and the
    // index is restored; it has moved, which becomes an error text; or git gave no answer, which
    // becomes another. In the last two the index is not touched, and the message gains the
    // sentence about the staged selection.
    auto const holds = git::read_checkout_holds(checkout, prev_branch, prev_head);
    auto restored = holds && *holds ? index.restore()
                    : holds         ? std::expected<void, std::string>(std::unexpected(std::string(
                                  "the checkout moved to another branch or commit since; its index was left as it is")))
                                    : std::expected<void, std::string>(std::unexpected(fmt::format(
                                          "its index was left as it is: {}", holds.error().message())));
    if (restored) return GitOpError::make(GitErrorKind::Unknown, message, raw);
    return GitOpError::make(GitErrorKind::Unknown,
                            fmt::format("{} Git also couldn't restore your previous staged-file selection; review "
                                        "staged changes before trying again.",
                                        message),
                            raw.empty() ? restored.error() : raw + "\n" + restored.error());
}

// Records the next step of a switch; a record that cannot be rewritten is
// logged only, as the recovery tells the step from the repository as well.
void record_step(std::optional<git::WriteIntent>& intent, char const* key, std::string const& value) {
    // A switch that needs no record, such as a plain one between local branches, arrives here
    // without an intent and has nothing to write.
    if (!intent) return;
    // The existing details are copied and one key is added, so the values noted at the start stay
    // beside the new step.
    Json details = intent->record().details;
    details[key] = value;
    if (auto advanced = intent->advance(std::move(details)); !advanced)
        spdlog::warn("[git] {}: {}", advanced.error().message, advanced.error().raw);
}

}  // namespace

// Doubled braces are fmt's escape for single ones, so the text reads SwitchSourceProof { head_sha:
// "...", ... }. It is used in the note of a stash rollback that ended in a different state.
std::string debug_form(SwitchSourceProof const& p) {
    return fmt::format("SwitchSourceProof {{ head_sha: \"{}\", index_tree_sha: \"{}\", working_tree_sha: \"{}\" }}",
                       p.head_sha, p.index_tree_sha, p.working_tree_sha);
}

// Reduces the checkout to three object ids: the HEAD commit, the index written as a tree, and a
// tree of the working files. Two equal proofs mean the same commit, staging and file content, so
// callers can detect a change by comparing ids. Unmerged entries or a HEAD without a commit give
// an error instead of a partial proof.
std::expected<SwitchSourceProof, GitOpError> switch_source_proof(std::filesystem::path const& checkout,
                                                                git::IndexUse index_use) {
    auto head = git::read_head_commit(checkout);
    if (!head) return git::refuse_unanswered(head.error());
    // Two levels are told apart: the outer value is missing when git gave no answer, the inner one
    // when git answered that HEAD has no commit yet.
    if (!*head) return op_error(GitErrorKind::DetachedHead, "The current checkout has no commit to switch from.");
    // An index git cannot write as a tree (unmerged entries) is git's
    // answer: "fatal: git-write-tree: error building trees".
    auto index =
        git::read_git(checkout, {"write-tree"}, {.index_use = index_use, .answers = {git::kUnwritableIndex}});
    if (!index) return git::refuse_unanswered(index.error());
    // The unmerged index was listed as an accepted answer above, so it arrives here as a non-zero
    // code, not as an error, and can be reported as conflicts to resolve.
    if (index->code != 0 || index->text().empty())
        return op_error(GitErrorKind::MergeConflict, "Resolve the current index conflicts before switching branches.",
                        std::string(trim(index->err)));
    // add -A takes in modified, deleted and untracked files but not ignored ones, so a new
    // untracked file changes this id while a change to an ignored file does not.
    auto tree = git::snapshot_working_tree_with_add_args(checkout, {"add", "-A"});
    if (!tree)
        return op_error(GitErrorKind::Unknown, "Couldn't capture an exact working-tree preview.",
                        "git working-tree snapshot failed");
    return SwitchSourceProof{**head, index->text(), *tree};
}

// Collects everything the user is shown plus the ids the switch will later demand back. It changes
// no branch. The reads are separate git runs, so they are bracketed by two proofs and two
// resolutions of the target, and a result is returned only if both pairs agree.
std::expected<SwitchPreview, GitOpError> switch_branch_preview(std::filesystem::path const& checkout,
                                                               std::string const& name,
                                                               std::optional<bool> target_is_remote) {
    auto write = git::lock_repo_write(checkout);
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    bool const remote = target_is_remote.value_or(false);
    // Three tries let a brief change, such as an editor saving a file, settle. A checkout that
    // keeps changing ends in the StalePreview error after the loop instead of holding the lock for
    // an open-ended time.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto target = git::resolve_branch_target(checkout, name, remote);
        if (!target) return std::unexpected(target.error());
        if (auto local = no_local_branch_of(checkout, *target); !local) return std::unexpected(local.error());
        auto first = switch_source_proof(checkout);
        if (!first) return std::unexpected(first.error());
        auto dirty = changed_files(checkout);
        if (!dirty) return std::unexpected(dirty.error());
        auto changing = changing_files(checkout, target->full_ref);
        if (!changing) return std::unexpected(changing.error());
        auto second = switch_source_proof(checkout);
        if (!second) return std::unexpected(second.error());
        auto again = git::resolve_branch_target(checkout, name, remote);
        if (!again) return std::unexpected(again.error());
        // A difference throws away all lists of this round. If the first proof had working tree A
        // and the second B, the dirty files might belong to either, so the next round reads
        // everything anew.
        if (!(*first == *second) || again->sha != target->sha) continue;
        auto holder = git::read_branch_worktree_holder(checkout, target->local_name);
        if (!holder) return git::refuse_unanswered(holder.error());
        SwitchPreview p;
        // Collisions and the dirty flag are taken before the two lists are moved into the preview
        // below; after the moves the sources can no longer be relied on.
        p.collision_files = collisions(*dirty, *changing);
        p.checked_out_in = std::move(*holder);
        p.dirty = !dirty->empty();
        p.dirty_files = std::move(*dirty);
        p.will_change_files = std::move(*changing);
        p.target_sha = target->sha;
        p.local_branch_name = target->local_name;
        p.creates_tracking_branch = target->is_remote;
        // These three ids are what the caller hands back as the expected source. first stands for
        // second too, as the loop only gets here when they are equal.
        p.source_head_sha = first->head_sha;
        p.source_index_tree_sha = first->index_tree_sha;
        p.source_working_tree_sha = first->working_tree_sha;
        return p;
    }
    return op_error(GitErrorKind::StalePreview, std::string(kCheckoutChanged), std::string(kProofChanged));
}

// Works in stages: recover, check the request against the current state, look again, record,
// prepare, switch, confirm the landing commit. Until the preparation begins a refusal can simply
// return. Later failures need an undo that fits how far the work got, so a new step has to pick
// its exit by its place in that order.
std::expected<git::GitOpResult, GitOpError> switch_branch(std::filesystem::path const& checkout, SwitchRequest const& r) {
    auto write = git::lock_repo_write(checkout);
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    // Comes before the target and the files are read, because undoing an earlier switch can move
    // refs and files; proofs taken before it would describe a state that is gone.
    git::recover_interrupted_intents(kSwitchIntent, checkout, recover_interrupted_switch);
    auto target = git::resolve_branch_target(checkout, r.name, r.target_is_remote.value_or(false));
    if (!target) return std::unexpected(target.error());
    // The presence of the value marks a reviewed request, not its content: an explicit false is
    // reviewed with a local target, and an unset one is unreviewed.
    bool const reviewed = r.target_is_remote.has_value();
    std::optional<SwitchSourceProof> first_proof;
    if (reviewed) {
        // A reviewed request without the target's commit cannot be checked at all, so it is
        // answered like a branch that has moved.
        if (!r.expected_target_sha) return std::unexpected(git::stale_ref_error(r.name));
        if (*r.expected_target_sha != target->sha) return std::unexpected(git::stale_ref_error(target->name));
        auto proof = switch_source_proof(checkout, git::IndexUse::AsWritesCommand);
        if (!proof) return std::unexpected(proof.error());
        // The commit and the index must match by id. For the working tree only the presence of an
        // expected id is tested here, because filters may store the same files under another tree
        // id; the next step compares those by git's form.
        if (r.expected_source_head_sha != proof->head_sha || r.expected_source_index_tree_sha != proof->index_tree_sha ||
            !r.expected_source_working_tree_sha)
            return checkout_changed();
        auto held = reviewed_files_held(checkout, *r.expected_source_working_tree_sha, proof->working_tree_sha);
        if (!held) return std::unexpected(held.error());
        if (!*held) return checkout_changed();
        // From here the proof carries the reviewed tree, not the one just read. The second look,
        // the recorded details and the stash rollback therefore all measure against what the user
        // reviewed, and small differences of form cannot add up from one look to the next.
        proof->working_tree_sha = *r.expected_source_working_tree_sha;
        first_proof = *proof;
    } else {
        // A strategy is accepted only with a review. Everything below may therefore rely on
        // first_proof being set whenever a strategy is.
        if (r.strategy) return checkout_changed();
        if (r.expected_target_sha && *r.expected_target_sha != target->sha)
            return std::unexpected(git::stale_ref_error(target->name));
    }
    if (auto local = no_local_branch_of(checkout, *target); !local) return std::unexpected(local.error());
    // The switch's own check finds what its git will find, through the
    // repository's filters.
    auto changed = changed_files(checkout, git::ConfiguredPrograms::AsGit, git::IndexUse::AsWritesCommand);
    if (!changed) return std::unexpected(changed.error());
    auto const dirty = std::move(*changed);
    // Without a strategy one changed file is enough to refuse, whether or not the target touches
    // it. With a strategy the list goes on to the preparation, or for Carry to git's own check.
    if (!r.strategy && !dirty.empty()) {
        GitOpError e = GitOpError::make(GitErrorKind::DirtyTree,
                                        "You have uncommitted files. Commit or discard them before switching branches.");
        e.files = dirty;
        return std::unexpected(std::move(e));
    }
    auto holder = git::read_branch_worktree_holder(checkout, r.name);
    if (!holder) return git::refuse_unanswered(holder.error());
    if (*holder) return std::unexpected(in_use(r.name, {**holder}));
    // Branch and commit are read before the first step, as the rollbacks need both: the branch to
    // return to and the commit the branch must go back to. No branch here means a detached HEAD.
    auto const read_branch = git::read_checked_out_branch(checkout);
    if (!read_branch) return git::refuse_unanswered(read_branch.error());
    auto const prev_branch = *read_branch;
    auto const read_head = git::read_head_commit(checkout);
    if (!read_head) return git::refuse_unanswered(read_head.error());
    std::string const prev_head = read_head->value_or("");
    auto const changing = changing_files(checkout, target->full_ref);
    if (!changing) return std::unexpected(changing.error());
    // Colliding files do not stop the switch at this point, since a stash or commit may clear them
    // away. They are kept to classify and list files if git refuses later.
    auto const collision_files = collisions(dirty, *changing);
    // The checks above took several git runs, so target and source are read a second time just
    // before anything is written. A file saved after the first proof is caught here, while
    // returning still needs no undo.
    if (reviewed) {
        auto again = git::resolve_branch_target(checkout, r.name, r.target_is_remote.value_or(false));
        if (!again) return std::unexpected(again.error());
        if (auto same = git::verify_expected_sha(*again, r.expected_target_sha); !same) return std::unexpected(same.error());
        auto proof = switch_source_proof(checkout, git::IndexUse::AsWritesCommand);
        if (!proof) return std::unexpected(proof.error());
        if (proof->head_sha != first_proof->head_sha || proof->index_tree_sha != first_proof->index_tree_sha)
            return checkout_changed();
        auto held = reviewed_files_held(checkout, first_proof->working_tree_sha, proof->working_tree_sha);
        if (!held) return std::unexpected(held.error());
        if (!*held) return checkout_changed();
    }

    // A switch of several git steps is recorded before the first one, so a
    // crash between them is undone at the next start as a failed switch is.
    bool const prepares = r.strategy && !dirty.empty() && *r.strategy != SwitchStrategy::Carry;
    std::optional<git::WriteIntent> intent;
    if (prepares || target->is_remote) {
        Json details = {{"target", target->local_name},
                        {"targetSha", target->sha},
                        {"tracking", target->is_remote},
                        {"prevBranch", git::intent_value(prev_branch)},
                        {"prevHead", prev_head},
                        {"strategy", nullptr}};
        if (prepares && first_proof) {
            bool const stash = *r.strategy == SwitchStrategy::Stash;
            details["strategy"] = stash ? "stash" : "commit";
            details["indexTree"] = first_proof->index_tree_sha;
            details["workingTree"] = first_proof->working_tree_sha;
            // What the stash list holds before, so that a stash of the
            // user's since is told from the switch's own.
            auto stashes = reflog_of(checkout, "refs/stash");
            if (!stashes)
                return op_error(GitErrorKind::Unknown, "Couldn't read the stash list. Nothing was changed.",
                                stashes.error());
            // Noted for both strategies as the count before the first step. If it is 2 now, a
            // third entry found later was added since.
            details["stashEntries"] = stashes->size();
            if (stash) {
                // With --quiet, rev-parse exits with 1 and prints nothing when the ref is absent.
                // That code is passed as an expected answer, so a repository without a stash is
                // recorded as an empty string instead of failing the switch.
                auto before = git::read_git_lookup(checkout, {"rev-parse", "--verify", "--quiet", "refs/stash"}, {1, {}});
                if (!before) return git::refuse_unanswered(before.error());
                details["stashBefore"] = before->value_or("");
                // What stands in HEAD's reflog before the push, so that the
                // push's own reset of the files is told afterwards.
                auto heads = reflog_of(checkout, "HEAD");
                if (!heads)
                    return op_error(GitErrorKind::Unknown, "Couldn't read the checkout's history. Nothing was changed.",
                                    heads.error());
                details["headEntries"] = heads->size();
                // The flags of the index's own the entries of the paths it
                // stashes carry now (git's push keeps skip-worktree), so that
                // its undo tells a flag the user set or cleared since.
                std::vector<git::TreeSpan> stashed;
                // Two spans are needed because a path can differ from HEAD in one place only: a
                // change staged and then reverted on disk shows in the index tree alone, an
                // untracked file in the working tree alone.
                if (!prev_head.empty())
                    stashed = {{prev_head, first_proof->index_tree_sha}, {prev_head, first_proof->working_tree_sha}};
                auto flags = git::read_flagged_entries(checkout, stashed);
                if (!flags)
                    return op_error(GitErrorKind::Unknown, "Couldn't read the checkout's index. Nothing was changed.",
                                    flags.error());
                details[git::kIndexFlagsKey] = git::flagged_entries_json(*flags);
            } else {
                // Trimmed just as the message given to git commit below, so that the record and
                // the commit carry the same text.
                details["message"] = r.commit_message ? std::string(trim(*r.commit_message)) : std::string();
                // The entries marked intent-to-add, which "add -A" takes in
                // and no tree holds: noted, so that an undo marks them again.
                auto marked = git::read_intent_to_add_paths(checkout);
                if (!marked) return git::refuse_unanswered(marked.error());
                details["intentToAdd"] = *marked;
            }
        }
        // The record has to exist before the first git step. If it cannot be written the switch
        // ends here, with the stash, index and branches as they were.
        auto begun = git::WriteIntent::begin(kSwitchIntent, checkout, std::move(details));
        if (!begun) return std::unexpected(std::move(begun.error()));
        intent.emplace(std::move(*begun));
    }

    // Filled in only once a step has succeeded and been verified, so the rollback does not try to
    // undo something that never took place.
    Preparation prep;
    // Carry passes through both tests below without effect: the files stay in place and the later
    // git switch takes them along or refuses.
    if (r.strategy && !dirty.empty()) {
        if (*r.strategy == SwitchStrategy::Stash) {
            // Pushed with a message naming the record, so that the stash is
            // known as the switch's own even where the push is cut short.
            auto stashed = git::run_git_full(checkout, {"stash", "push", "--include-untracked", "-m",
                                                        switch_stash_message(intent ? intent->id() : "")});
            if (!stashed.success) {
                GitOpError e = GitOpError::make(GitErrorKind::Unknown,
                                                "Couldn't stash the current changes, so no branch was switched.",
                                                stashed.stderr_text);
                e.files = dirty;
                return std::unexpected(std::move(e));
            }
            // The id is read right after the push and kept, because stash positions shift with
            // each new push while the commit id does not. Without it there would be nothing to
            // apply on a rollback, so the switch stops here.
            auto stash = git::read_git_text(checkout, {"rev-parse", "--verify", "refs/stash"});
            if (!stash || stash->empty())
                return op_error(GitErrorKind::Unknown,
                                "Git stashed the current changes, but Ravelthorn could not verify that stash. Review the "
                                "stash before continuing.",
                                stash ? "refs/stash was unavailable after a successful stash push"
                                      : stash.error().message());
            prep.stash_commit = *stash;
            record_step(intent, "stash", *stash);
        } else if (*r.strategy == SwitchStrategy::Commit) {
            std::string const message = r.commit_message ? std::string(trim(*r.commit_message)) : std::string();
            if (message.empty()) return op_error(GitErrorKind::InvalidName, "Add a commit message before switching.");
            // Taken before add -A, which replaces the user's staged selection with all changes. If
            // only a.txt of a.txt and b.txt was staged, this snapshot is what brings that choice
            // back after a failure.
            auto index = git::IndexSnapshot::capture(checkout);
            if (!index) return std::unexpected(index.error());
            auto added = git::run_git_full(checkout, {"add", "-A"});
            if (!added.success)
                return std::unexpected(commit_error_after_restoring_index(checkout, prev_branch, prev_head, *index,
                                                                          "Couldn't stage changes for the switch commit.",
                                                                          added.stderr_text));
            // What git add staged is the reviewed files as git stores them:
            // the reviewed tree itself, or, where the repository's filters
            // change a file, git's form of exactly that tree.
            auto staged = git::read_git(checkout, {"write-tree"}, {.answers = {git::kUnwritableIndex}});
            // A look git gave no answer for is no change of the checkout:
            // the index goes back and the answer names the run.
            auto unchecked = [&](GitOpError e) {
                if (auto restored = index->restore(); !restored) e.raw += "; index restore: " + restored.error();
                return std::unexpected(std::move(e));
            };
            if (!staged) return unchecked(git::unanswered(staged.error()));
            // Starts as false, so a failed write-tree or a missing expected tree falls into the
            // refusal below. Only a comparison that ran and answered yes lets the commit go ahead.
            std::expected<bool, std::string> form = false;
            if (staged->code == 0 && r.expected_source_working_tree_sha)
                form = git::is_git_form_of(checkout, *r.expected_source_working_tree_sha, staged->text());
            if (!form)
                return unchecked(GitOpError::make(GitErrorKind::Unknown,
                                                  "Git could not compare the staged files with the reviewed ones. "
                                                  "Nothing was committed or switched.",
                                                  form.error()));
            if (!*form) {
                auto restored = index->restore();
                return op_error(GitErrorKind::StalePreview,
                                "The checkout changed while preparing the commit. Nothing was committed or switched; "
                                "refresh and review it again.",
                                fmt::format("expected reviewed tree {}, staged {}; {}{}",
                                            r.expected_source_working_tree_sha.value_or(""), staged->text(),
                                            std::string(trim(staged->err)), restored ? std::string() : restored.error()));
            }
            // This tree, git's stored form of the reviewed files, is the yardstick from here on.
            // Comparing the commit with the reviewed id would wrongly report a change wherever a
            // filter rewrites a file.
            std::string const staged_tree = staged->text();
            record_step(intent, "stagedTree", staged_tree);
            // git commits on what HEAD names when it runs; it moves HEAD only
            // from the reviewed branch at the reviewed commit, with the staged
            // tree as reviewed: its hooks decide while git holds the ref
            // locks. A switch or commit of the user's just before is theirs,
            // and so is the index, which followed them.
            auto hooks = git::ReviewedHeadHooks::prepare(
                checkout, {git::branch_ref(prev_branch), prev_head, std::nullopt, staged_tree});
            if (!hooks)
                return std::unexpected(commit_error_after_restoring_index(checkout, prev_branch, prev_head, *index,
                                                                          "Couldn't commit changes before switching.",
                                                                          hooks.error()));
            auto const [committed, verdict] = hooks->run(checkout, {"commit", "-m", message});
            // A hook still at work when git was ended leaves the accepted commit.
            auto const ended = hooks->ended_after_move(checkout, committed);
            // Tested before the plain failure below, because that one tries to put the index back.
            // When the verdict says the checkout had changed, the index is left as it stands.
            if (verdict && verdict->kind != git::HeadVerdict::Kind::Accepted)
                return op_error(GitErrorKind::StalePreview,
                                "The checkout changed while preparing the commit. Nothing was committed or switched; "
                                "refresh and review it again.",
                                fmt::format("git's commit on a checkout that changed after the review was refused: {}",
                                            verdict->detail));
            // A failed run whose commit was still accepted counts as done, so only a failure
            // without such a move restores the index and ends the switch.
            if (!committed.success && !ended)
                return std::unexpected(commit_error_after_restoring_index(checkout, prev_branch, prev_head, *index,
                                                                          "Couldn't commit changes before switching.",
                                                                          committed.stderr_text));
            // Git reported a commit but there is no verdict to say which one, so neither
            // verification nor rollback has an id to work with and the switch ends with an error.
            if (!verdict) return std::unexpected(git::unjudged_head_move(committed.stderr_text));
            std::string const new_head = verdict->commit;
            // The commit, and the files after it as git add would take them,
            // are git's form of the reviewed files. Where git gave no answer
            // for one of them, the commit is not proven: it goes back.
            auto const read_tree = git::read_object_id(checkout, new_head, "tree");
            auto const post =
                git::snapshot_working_tree_with_add_args(checkout, {"add", "-A"}, git::ConfiguredPrograms::AsGit);
            auto const read_branch_now = git::read_checked_out_branch(checkout);
            if (new_head.empty() || !read_tree || !post || !read_branch_now) {
                auto const why = new_head.empty()  ? std::string("the new HEAD could not be read")
                                 : !read_tree      ? read_tree.error().message()
                                 : !read_branch_now ? read_branch_now.error().message()
                                                    : std::string("the snapshot of the files after the commit failed");
                // The rollback moves the ref only from a known commit. Without the new id it
                // cannot say what it expects to find, so it is not attempted and the note says so.
                auto note = new_head.empty() ? std::string("commit rollback refused: the new HEAD could not be read")
                                             : rollback_switch_commit(checkout, prev_head, new_head, prev_branch, *index);
                return op_error(GitErrorKind::Unknown,
                                note.empty() ? "Ravelthorn could not verify the switch commit. The commit was rolled "
                                               "back and no branch was switched."
                                             : "Ravelthorn could not verify the switch commit or safely roll it back. "
                                               "Review Git before continuing.",
                                fmt::format("{}; {}", why, note));
            }
            std::string const commit_tree = read_tree->value_or("");
            std::string const post_tree = *post;
            auto const& branch_now = *read_branch_now;
            // Each test catches a different change: the commit's content, the files after it, and
            // the branch. For example, a post-commit hook that rewrites a file leaves commit_tree
            // equal to staged_tree but makes post_tree differ, and the file would otherwise go
            // into the switch unreviewed.
            if (commit_tree != staged_tree || post_tree != staged_tree || branch_now != prev_branch) {
                // Called for a changed branch too: the function compares the branches itself,
                // refuses, and returns the note that ends up in the raw text.
                auto note = rollback_switch_commit(checkout, prev_head, new_head, prev_branch, *index);
                // A checkout the user switched away meanwhile is theirs: the
                // commit stays on the previous branch.
                return op_error(GitErrorKind::StalePreview,
                                branch_now != prev_branch
                                    ? "The checkout changed while preparing the commit, and Ravelthorn could not "
                                      "safely roll the commit back. Review Git before continuing."
                                : note.empty() ? "A Git hook changed the reviewed files while committing. The commit "
                                                 "was rolled back and no branch was switched."
                                               : "A Git hook changed the reviewed files while committing, and "
                                                 "Ravelthorn could not safely roll the commit back. Review Git before "
                                                 "continuing.",
                                fmt::format("expected tree {}, commit tree {}, post-commit tree {}; {}", staged_tree,
                                            commit_tree, post_tree, note));
            }
            // Set only after the commit has passed all checks. Up to here the failure paths undo
            // the commit on their own; from here on preparation_note does it, using the index
            // handed over on the next line.
            prep.switch_commit = new_head;
            prep.index = std::move(*index);
            record_step(intent, "switchCommit", new_head);
        }
    }
    // Captures by reference, so it sees prep as it is when called, not as it is here.
    auto preparation_note = [&] { return rollback_switch_preparation(checkout, prep, prev_head, prev_branch, first_proof); };
    // Does nothing for a local target, so callers need not ask. The expected commit goes along
    // with the name, so that the deletion is tied to the commit the branch was created at and not
    // to the name alone.
    auto delete_tracking = [&](std::vector<std::string>& notes) {
        if (!target->is_remote) return;
        if (auto deleted = handover::delete_local_branch_if_exact(checkout, target->local_name, target->sha); !deleted)
            notes.push_back(fmt::format("tracking branch rollback: {}", deleted.error().message));
    };
    // The common exit for a step that failed while the checkout is still on the previous branch,
    // which the preparation rollback relies on. What could not be undone is gathered in notes and
    // changes the wording of the error.
    auto fail = [&](std::string const& stderr_text, bool created_branch) {
        std::vector<std::string> notes;
        if (created_branch) delete_tracking(notes);
        if (auto note = preparation_note(); !note.empty()) notes.push_back(note);
        return std::unexpected(switch_error(target->name, stderr_text, collision_files, notes));
    };
    if (target->is_remote) {
        // Created from the commit id and not the remote ref, so the branch starts at the checked
        // commit even if a fetch moves the ref in between. A bare commit gives git nothing to
        // track, hence the separate upstream step.
        auto created = git::run_git_full(checkout, {"branch", target->local_name, target->sha});
        // Passes false because no branch was made. One of that name may have appeared since the
        // earlier check, and it would not be the switch's to delete.
        if (!created.success) return fail(created.stderr_text, false);
        auto tracked = git::run_git_full(checkout, {"branch", "--set-upstream-to", target->full_ref, target->local_name});
        if (!tracked.success) return fail(tracked.stderr_text, true);
    }
    // Runs without a force or discard option, so git itself refuses if an uncommitted file would
    // be overwritten. That is what guards the files under Carry.
    auto switched = git::run_git_full(checkout, {"switch", target->local_name});
    // Passing true is right for local targets as well, since delete_tracking returns at once for
    // them.
    if (!switched.success) return fail(switched.stderr_text, true);
    auto const read_landed = git::read_head_commit(checkout);
    if (!read_landed)
        return op_error(GitErrorKind::Unknown,
                        fmt::format("Git switched to \"{}\", but gave no answer when asked which commit the checkout "
                                    "landed on. Review Git before continuing.",
                                    target->local_name),
                        read_landed.error().message());
    // A missing commit becomes an empty string, which cannot equal the target's id and so leads
    // into the way back.
    std::string const landed = read_landed->value_or("");
    if (landed != target->sha) {
        std::vector<std::string> notes;
        // The branch was switched to by name, so it may have moved after the target was resolved:
        // checked at A, landed at B. The way back uses the previous branch if there was one, or
        // else detaches at the previous commit.
        auto back = prev_branch ? git::run_git_full(checkout, {"switch", *prev_branch})
                                : git::run_git_full(checkout, {"switch", "--detach", prev_head});
        // If the return fails, nothing further is undone. The checkout still stands on the new
        // branch, so deleting that branch or applying the stash there would act in the wrong
        // place; the stash or commit stays for the user.
        if (!back.success) {
            notes.push_back(fmt::format("checkout rollback: {}", back.stderr_text));
        } else {
            // Possible only after the return, as git does not delete a branch that is checked out.
            delete_tracking(notes);
            if (auto note = preparation_note(); !note.empty()) notes.push_back(note);
        }
        return op_error(GitErrorKind::StalePreview,
                        notes.empty() ? "The branch moved during the switch. Ravelthorn returned to the previous "
                                        "checkout; refresh branches before trying again."
                                      : "The branch moved during the switch, and Ravelthorn could not safely restore "
                                        "every prior ref or file. Review Git before continuing.",
                        join_notes(notes));
    }
    git::GitOpResult result;
    std::string const& local = target->local_name;
    // A preparation takes precedence in the message: a remote target reached after a commit is
    // reported as committed and switched, without mention of the new tracking branch. A stash made
    // for the switch is not applied to the new branch and stays in the stash list.
    if (prep.switch_commit)
        result.message = fmt::format("Committed the current changes and switched to \"{}\".", local);
    else if (prep.stash_commit)
        result.message = fmt::format("Stashed the current changes and switched to \"{}\".", local);
    else if (target->is_remote)
        result.message = fmt::format("Created local tracking branch \"{}\" and switched to it.", local);
    else
        result.message = fmt::format("Switched to \"{}\".", local);
    // An undo is offered only when there was a branch to go back to; after a switch away from a
    // detached HEAD the result carries none. The landing commit is included next to the previous
    // one.
    if (prev_branch)
        result.undo = git::UndoToken{"switch", prev_branch, prev_head, std::nullopt, true, local, landed, std::nullopt};
    result.branch = local;
    return result;
}

}  // namespace ravel::git_write
