/*
 * Turns single git runs into typed answers: a value or yes, an empty optional or false where git
 * answered "none" or "no", and an error where the run gave no answer. A caller therefore tests the
 * outer result first and the value inside it second. HEAD's commit is read through read_peeled_id,
 * while the branch tip and ancestry reads name exit 1 as an answer themselves.
 */
#include "worktree/checkout_reads.h"

#include "git/branch_references.h"
#include "git/repository_check.h"

namespace ravel::worktree {

namespace {

// git's exits that answer "no": a ref that is not there ("rev-parse
// --verify --quiet") and a commit that is no ancestor, each without words.
constexpr git::GitExitAnswer kAbsentOrNo{1, {}};

}  // namespace

std::unexpected<git::GitOpError> unanswered_write(std::string const& why) {
    return git::op_error(git::GitErrorKind::Unknown, why + "\nNothing was changed.", why);
}

std::expected<bool, std::string> read_work_tree(std::filesystem::path const& dir) {
    auto const check = git::check_work_tree(dir);
    if (check.failed) return std::unexpected(*check.failed);
    return check.readable();
}

git::GitRead<std::optional<std::string>> read_peeled_id(std::filesystem::path const& dir, std::string const& revision,
                                                        std::string const& kind) {
    return git::read_object_id(dir, revision, kind);
}

git::GitRead<std::optional<std::string>> read_head_commit(std::filesystem::path const& dir) {
    return read_peeled_id(dir, "HEAD", "commit");
}

git::GitRead<std::optional<std::string>> read_head_branch(std::filesystem::path const& checkout) {
    return git::read_checked_out_branch(checkout);
}

git::GitRead<std::optional<std::string>> read_branch_tip(std::filesystem::path const& repo, std::string const& branch) {
    auto tip = git::read_git_lookup(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", "refs/heads/" + branch},
                                    kAbsentOrNo);
    // A run that succeeds but prints no id is folded into "no such branch", so a caller that finds
    // a value need not test it for an empty string.
    if (tip && *tip && (*tip)->empty()) return std::optional<std::string>();
    return tip;
}

git::GitRead<bool> read_is_ancestor(std::filesystem::path const& repo, std::string const& ancestor,
                                    std::string const& descendant) {
    auto run = git::read_git(repo, {"merge-base", "--is-ancestor", ancestor, descendant}, {.answers = {kAbsentOrNo}});
    if (!run) return std::unexpected(std::move(run.error()));
    // Ends other than 0 and the listed 1 have become errors above, so 1 alone means "no".
    return run->code == 0;
}

}  // namespace ravel::worktree
