/*
 * Makes a local branch at an exact commit and, when asked, switches the checkout to it.
 * create_branch first settles creations that were cut short earlier, then checks the name,
 * resolves the start to a commit id and holds it to the one the caller reviewed. Only then does it
 * write: an intent record if a switch follows, the branch, and after a read-back the switch.
 * recover_interrupted_branch_creation reads that record later, so the two must agree on its keys
 * branch, start, prevBranch and prevHead.
 */
#include "git_write/branch_creation.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/repository_locks.h"
#include "git/users_hand.h"
#include "git/write_intent.h"
#include "git/write_runners.h"
#include "git_write/checkout_reads.h"
#include "git_write/interrupted_writes.h"
#include "handover/merge_guards.h"
#include "json/members.h"

namespace ravel::git_write {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

namespace {

// Used both to record an intent and to ask for its recovery, so a changed value would leave
// records written earlier unmatched.
constexpr std::string_view kCreateIntent = "createBranch";

}  // namespace

// Decides from where the checkout stands now. With main checked out before and topic being
// created: on topic, the branch stays; still on main at prevHead, topic goes to
// remove_branch_left_behind; anywhere else, topic is left alone with a warning.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_branch_creation(git::PendingIntent const& intent) {
    std::filesystem::path const& checkout = intent.repository;
    auto const name = json::text_member(intent.details, "branch");
    auto const start = json::text_member(intent.details, "start");
    if (!name || !start) return std::unexpected(std::string("the record names no branch"));
    if (auto early = git::early_recovery_outcome(checkout)) return *early;
    std::string const what = fmt::format("the creation of branch {} in {}", *name, path_text(checkout));
    auto const told = [&](std::string cut, std::string since, std::string ended, bool warn) {
        git::log_recovery("[git]", {what, std::move(cut), std::move(since), std::move(ended)}, warn);
        return git::RecoveryOutcome::Settled;
    };
    // Switched (by it, or by the user since): the creation is whole. Still
    // where it was: the branch made for the switch goes again. Anywhere
    // else, the user has moved on. A read git gave no answer for keeps the
    // record for a later start.
    auto const branch = git::read_checked_out_branch(checkout);
    if (!branch) return std::unexpected(branch.error().message());
    if (*branch == name)
        return told("was cut short", {}, fmt::format("the checkout is on {}, so the creation is whole and the branch stays", *name),
                    false);
    // A missing prevBranch is no error, unlike a missing branch or start. An absent prevHead
    // becomes empty, which is also what create_branch records when HEAD has no commit.
    auto const prev_branch = json::text_member(intent.details, "prevBranch");
    auto const at = checkout_is_at(checkout, prev_branch, json::text_member(intent.details, "prevHead").value_or(""));
    if (!at) return std::unexpected(at.error().message());
    if (!*at)
        return told("was cut short before it switched",
                    fmt::format("the checkout is on {} since", branch->value_or("a detached HEAD")),
                    fmt::format("the branch {} is left as it stands", *name), true);
    // The result has three forms: an error, a text saying why the branch was kept, or none once it
    // is removed.
    auto const kept = remove_branch_left_behind(checkout, *name, *start);
    if (!kept) return std::unexpected(kept.error());
    if (*kept)
        return told("was cut short before it switched", {}, fmt::format("the branch it made is kept: {}", **kept), true);
    return told("was cut short before it switched", {},
                fmt::format("it is taken back: the branch {} it made is removed", *name), false);
}

std::expected<git::GitOpResult, GitOpError> create_branch(std::filesystem::path const& checkout,
                                                          CreateBranchRequest const& r) {
    // Held until return, so the checks, the git steps and the read-back run under one hold of the
    // lock.
    auto write = git::lock_repo_write(checkout);
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    // Must come before the name check: a branch left by an interrupted creation would otherwise
    // make a retry under the same name fail as BranchExists.
    git::recover_interrupted_intents(kCreateIntent, checkout, recover_interrupted_branch_creation);
    std::string const name(trim(r.name));
    if (name.empty()) return op_error(GitErrorKind::InvalidName, "Give the new branch a name.");
    if (auto valid = git::validate_local_branch_name(checkout, name); !valid) return std::unexpected(valid.error());
    auto exists = git::branch_exists(checkout, name);
    if (!exists) return git::refuse_unanswered(exists.error());
    if (*exists) return op_error(GitErrorKind::BranchExists, fmt::format("A branch named \"{}\" already exists.", name));
    auto read_branch = git::read_checked_out_branch(checkout);
    if (!read_branch) return git::refuse_unanswered(read_branch.error());
    auto const prev_branch = *read_branch;
    auto head = git::read_head_commit(checkout);
    if (!head) return git::refuse_unanswered(head.error());
    // Empty when HEAD has no commit. That refuses only a request without from_ref, since a named
    // start can still resolve.
    std::string const prev_sha = head->value_or("");

    std::string start;
    if (!r.from_ref) {
        if (!*head)
            return op_error(GitErrorKind::BranchNotFound, "Create the first commit before creating another branch.");
        if (r.expected_start_sha && *r.expected_start_sha != **head)
            return std::unexpected(git::stale_ref_error("the current branch"));
        start = **head;
    } else if (!r.from_ref_is_remote) {
        // The ^{commit} suffix peels an annotated tag to its commit and fails for a tree or blob.
        // With --quiet, git exits 1 for a name that does not resolve, so that code is accepted as
        // an answer and ends as BranchNotFound.
        auto run = git::read_git(checkout, {"rev-parse", "--verify", "--quiet", *r.from_ref + "^{commit}"},
                                 {.answers = {{1, {}}}});
        if (!run) return git::refuse_unanswered(run.error());
        if (run->code != 0 || run->text().empty())
            return op_error(GitErrorKind::BranchNotFound,
                            fmt::format("Start point \"{}\" no longer exists.", *r.from_ref),
                            std::string(trim(run->err)));
        if (r.expected_start_sha && *r.expected_start_sha != run->text())
            return std::unexpected(git::stale_ref_error(*r.from_ref));
        start = run->text();
    } else {
        auto target = git::resolve_branch_target(checkout, *r.from_ref, *r.from_ref_is_remote);
        if (!target) return std::unexpected(target.error());
        // A start resolved this way must carry the commit the user saw; in the other two cases a
        // missing expected_start_sha just skips the comparison.
        if (!r.expected_start_sha) return std::unexpected(git::stale_ref_error(*r.from_ref));
        if (auto same = git::verify_expected_sha(*target, r.expected_start_sha); !same) return std::unexpected(same.error());
        start = target->sha;
    }

    // A branch made to be switched to is recorded first: a crash between the
    // two git steps must not leave it behind, unswitched.
    std::optional<git::WriteIntent> intent;
    if (r.checkout) {
        auto begun = git::WriteIntent::begin(kCreateIntent, checkout,
                                             {{"branch", name},
                                              {"start", start},
                                              {"prevBranch", git::intent_value(prev_branch)},
                                              {"prevHead", prev_sha}});
        if (!begun) return std::unexpected(std::move(begun.error()));
        intent.emplace(std::move(*begun));
    }
    // The start is passed as a commit id, so a ref that moves after the checks cannot change what
    // is created, and git sets up no upstream as it might for a remote-tracking name. Without a
    // force flag git itself refuses a name that has appeared since the check.
    auto created = git::run_git_full(checkout, {"branch", name, start});
    if (!created.success) return op_error(GitErrorKind::Unknown, "Couldn't create the new branch.", created.stderr_text);
    auto made = git::exact_local_branch_sha(checkout, name);
    if (!made || *made != start)
        return op_error(GitErrorKind::StalePreview,
                        "The new branch changed while it was being created. Refresh Git before continuing.",
                        made ? fmt::format("refs/heads/{} no longer points to reviewed start {}", name, start)
                             : fmt::format("refs/heads/{} could not be read back: {}", name, made.error().message()));
    auto after_branch = prev_branch;
    if (r.checkout) {
        auto sw = git::run_git_full(checkout, {"switch", name});
        if (!sw.success) {
            // Removes the branch only while it still points at start, so commits that landed on it
            // meanwhile are not lost. The outcome picks the message, and a rollback error joins
            // git's own in the raw text.
            auto rollback = handover::delete_local_branch_if_exact(checkout, name, start);
            GitOpError e = GitOpError::make(
                GitErrorKind::DirtyTree,
                rollback ? "Couldn't create and switch to the branch. No branch was kept."
                         : "Created the branch, but couldn't switch to it or remove it again. Refresh Git before "
                           "continuing.",
                fmt::format("{}\nrollback: {}", sw.stderr_text, rollback ? std::string() : rollback.error().message));
            attach_uncommitted_files(e, checkout);
            return std::unexpected(std::move(e));
        }
        after_branch = name;
    }
    // The branch is made: what the token says of the checkout after it is
    // read, or left out where git gave no answer (its undo then refuses).
    auto head_after = git::read_head_commit(checkout);
    auto branch_sha = git::read_object_id(checkout, name, "commit");
    // The fields are positional: the state before, the branch, then the state after. Creating
    // topic from main without a switch gives main both before and after; with the switch, the
    // branch after is topic.
    git::UndoToken token{"createBranch",
                         prev_branch,
                         prev_sha,
                         name,
                         true,
                         after_branch,
                         head_after.value_or(std::nullopt),
                         branch_sha.value_or(std::nullopt)};
    git::GitOpResult result{fmt::format("Created branch \"{}\".", name), std::move(token), std::nullopt, after_branch};
    // The branch exists by now, so a failed read does not turn the result into an error; the first
    // failure only goes into raw.
    if (!head_after || !branch_sha) result.raw = (!head_after ? head_after.error() : branch_sha.error()).message();
    return result;
}

}  // namespace ravel::git_write
