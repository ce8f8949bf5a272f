/*
 * Replaces the message of the branch's last commit, provided HEAD is still the commit the caller
 * names and no file is uncommitted. One function does it in three stages under one write lock:
 * checks that change nothing, an amend run under hooks bound to the branch and commit just read,
 * and a comparison of the new commit's tree with the old one. An error from that last stage comes
 * with the new commit already in place; nothing is rolled back.
 */
#include "git_write/commit_message.h"

#include <fmt/format.h>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/repository_locks.h"
#include "git/reviewed_head_hooks.h"
#include "git/write_runners.h"
#include "git_write/checkout_reads.h"
#include "handover/merge_guards.h"

namespace ravel::git_write {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

std::expected<git::GitOpResult, GitOpError> amend_commit_message_blocking(std::filesystem::path const& checkout,
                                                                          std::string const& expected_head,
                                                                          std::string const& raw_message) {
    auto write = git::lock_repo_write(checkout);
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    if (auto merging = handover::ensure_no_merge_in_progress(checkout); !merging) return std::unexpected(merging.error());
    // Trimmed before the emptiness test, so a message of spaces and line breaks is refused, and
    // git gets the trimmed text.
    std::string const message(trim(raw_message));
    if (message.empty()) return op_error(GitErrorKind::InvalidName, "A replacement commit message is required.");
    auto expected = git::require_full_commit_id("expected HEAD", expected_head);
    if (!expected) return std::unexpected(expected.error());
    auto read_branch = git::read_checked_out_branch(checkout);
    // Two layers: the outer value fails when git gave no answer, the inner one is empty on a
    // detached HEAD. The HEAD read below is handled the same way.
    if (!read_branch) return git::refuse_unanswered(read_branch.error());
    auto const& branch = *read_branch;
    if (!branch)
        return op_error(GitErrorKind::DetachedHead,
                        "The checkout is no longer on a branch. The commit message was left as it was.");
    auto read_head = git::read_head_commit(checkout);
    if (!read_head) return git::refuse_unanswered(read_head.error());
    auto const& head = *read_head;
    if (!head) return op_error(GitErrorKind::NoCommits, "The checkout has no commit to rewrite.");
    if (*head != *expected)
        return op_error(GitErrorKind::StalePreview,
                        "The branch moved after the commit was created. Its message was left as it was.",
                        fmt::format("expected HEAD {}, found {}", *expected, *head));
    auto dirty = uncommitted_files(checkout);
    if (!dirty) return std::unexpected(dirty.error());
    if (!dirty->empty()) {
        GitOpError e = GitOpError::make(GitErrorKind::DirtyTree,
                                        "The checkout changed after the commit was created. Its message was left as it "
                                        "was.");
        e.files = std::move(*dirty);
        return std::unexpected(std::move(e));
    }
    auto read_tree = git::read_object_id(checkout, *head, "tree");
    if (!read_tree || !*read_tree)
        return op_error(GitErrorKind::Unknown, "Couldn't read the commit's tree before rewriting its message.",
                        read_tree ? std::string() : read_tree.error().message());
    auto const& tree = *read_tree;
    // git rewrites what HEAD names when it runs; it moves HEAD only from the
    // reviewed branch at the reviewed commit: its hooks decide while git
    // holds the ref locks.
    auto hooks = git::ReviewedHeadHooks::prepare(checkout, {"refs/heads/" + *branch, *head});
    if (!hooks)
        return op_error(GitErrorKind::Unknown, "Git couldn't rewrite the commit message. The commit is unchanged.",
                        hooks.error());
    // With --only and no paths, git leaves staged content out of the amended commit, so only the
    // message changes even if something was staged after the check for uncommitted files.
    auto const [amend, verdict] = hooks->run(checkout, {"commit", "--amend", "--only", "-m", message});
    // A hook still at work when git was ended leaves the accepted rewrite.
    auto const ended = hooks->ended_after_move(checkout, amend);
    // Tested before git's own success: a refusal by the hooks makes git fail too, and this order
    // reports it as a stale preview and not as an unknown failure.
    if (verdict && verdict->kind != git::HeadVerdict::Kind::Accepted)
        return op_error(GitErrorKind::StalePreview,
                        "The branch moved after the commit was created. Its message was left as it was.",
                        fmt::format("git's rewrite on a checkout that changed after the review was refused: {}",
                                    verdict->detail));
    // A failed exit means an unchanged commit only if git was not ended after the move. If it was,
    // the flow goes on with the rewrite and the result carries that fact.
    if (!amend.success && !ended)
        return op_error(GitErrorKind::Unknown, "Git couldn't rewrite the commit message. The commit is unchanged.",
                        amend.stderr_text);
    // Past the failure test the message may already be rewritten, so a missing verdict cannot be
    // reported as an unchanged commit. The test also guards the uses of verdict below.
    if (!verdict) return std::unexpected(git::unjudged_head_move(amend.stderr_text));
    auto new_head = std::optional<std::string>(verdict->commit);
    auto new_tree = git::read_object_id(checkout, verdict->commit, "tree");
    if (!new_tree)
        return op_error(GitErrorKind::Unknown,
                        "The commit message was rewritten, but Git gave no answer when asked for the new commit's "
                        "content. Review the repository before continuing.",
                        new_tree.error().message());
    // An empty answer for the new commit also differs from the known tree and ends here.
    if (*new_tree != *tree)
        return op_error(GitErrorKind::Unknown,
                        "The commit-message rewrite changed the commit's content. Review the repository before "
                        "continuing.",
                        fmt::format("tree {} became {}", *tree, optional_debug_form(*new_tree)));
    return git::GitOpResult{"Commit message updated.", std::nullopt, new_head, branch, ended};
}

}  // namespace ravel::git_write
