/*
 * Reads git's worktree registry and answers questions about it: which checkouts are listed,
 * whether a folder is a linked checkout, whether it belongs to a given repository, and whether
 * stale registrations may be pruned. Both listings mark managed checkouts with the same path test
 * and return a failed read as an error, never as an empty list. The prune decides on the raw
 * records, because WorktreeInfo does not carry their prunable flag. No lock is taken in the code
 * here; reattach_worktree, for one, holds the repository write lock around its calls.
 */
#include "worktree/worktree_registry.h"

#include <fmt/format.h>

#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_reattach.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {

namespace {

git::ManagedPathTest const kManaged = [](std::string const& p) { return is_under_any_ravelthorn_root(p); };

}  // namespace

// The values are matched by position, so their order must follow the fields of WorktreeInfo; two
// flags swapped at the end would still compile.
WorktreeInfo to_info(git::WorktreeRecord const& r) {
    return WorktreeInfo{r.path, r.branch, r.head, r.is_main, r.locked, r.managed};
}

git::GitRead<std::vector<git::WorktreeRecord>> read_worktree_records(std::filesystem::path const& repo) {
    return git::read_worktree_records(repo, kManaged);
}

std::expected<std::vector<WorktreeInfo>, std::string> list_worktrees_checked(std::filesystem::path const& repo) {
    // The order separates three cases: git refuses the repository, git could not be asked, and git
    // answered that this is no work tree.
    auto const check = git::check_work_tree(repo);
    // A repository git refuses is told by git's own words and remedy.
    if (check.refused) return std::unexpected(*check.refused);
    if (check.failed) return std::unexpected(*check.failed);
    if (!check.inside)
        return std::unexpected(std::string("Cannot inspect the worktree registry outside a Git repository"));
    auto out = git_stdout(repo, {"worktree", "list", "--porcelain"});
    if (!out) return std::unexpected(out.error());
    // Checked before parsing, so that no path is taken from bytes that cannot be carried as text.
    if (!is_valid_utf8(*out))
        return std::unexpected(std::string("Git worktree registry output is not valid UTF-8: invalid utf-8 sequence"));
    std::vector<WorktreeInfo> infos;
    for (auto const& r : git::parse_worktree_porcelain(*out, kManaged)) infos.push_back(to_info(r));
    return infos;
}

std::string unread_registry(git::GitNoAnswer const& none) {
    // The listing names "not a git repository" among its answers, so git
    // speaks English and its refusal is told.
    if (auto refused = git::refused_repository(none)) return std::move(*refused);
    return none.message();
}

std::expected<std::vector<WorktreeInfo>, std::string> list_worktrees(std::filesystem::path const& repo) {
    auto records = read_worktree_records(repo);
    if (!records) return std::unexpected(unread_registry(records.error()));
    std::vector<WorktreeInfo> infos;
    for (auto const& r : *records) infos.push_back(to_info(r));
    return infos;
}

// A linked checkout has a git directory of its own beside the shared one: /p/.git/worktrees/x
// against /p/.git gives true. At the top of a main checkout both answers are .git, which gives
// false.
std::expected<bool, std::string> is_linked_worktree(std::filesystem::path const& dir) {
    // With this option "not a git repository" counts as an answer with a non-zero code and becomes
    // false below; a run without an answer stays an error.
    git::GitReadOptions const outside{.answers = {git::kNotARepository}};
    auto git_dir = git::read_git(dir, {"rev-parse", "--git-dir"}, outside);
    if (!git_dir) return std::unexpected(git_dir.error().message());
    if (git_dir->code != 0) return false;
    auto common = git::read_git(dir, {"rev-parse", "--git-common-dir"}, outside);
    if (!common) return std::unexpected(common.error().message());
    if (common->code != 0) return false;
    return git_dir->text() != common->text();
}

// Proves in steps that candidate is a live linked checkout of repo: both share one common git
// directory, then the checkout root around candidate is found, then that root is looked up in the
// registry. Candidate may lie deeper: /w/a/src is looked up as /w/a.
std::expected<WorktreeInfo, std::string> registered_linked_worktree(std::filesystem::path const& repo,
                                                                    std::filesystem::path const& candidate) {
    auto r = canonical_directory(repo, "Fleet target workspace");
    if (!r) return std::unexpected(r.error());
    auto c = canonical_directory(candidate, "Fleet worker workspace");
    if (!c) return std::unexpected(c.error());
    auto rc = canonical_git_common_dir(*r);
    if (!rc) return std::unexpected(rc.error());
    auto cc = canonical_git_common_dir(*c);
    if (!cc) return std::unexpected(cc.error());
    // A prefix in both directions means equal paths; one direction alone would also accept a
    // folder nested in the other.
    if (!(has_path_prefix(*rc, *cc) && has_path_prefix(*cc, *rc)))
        return std::unexpected(std::string("Fleet worker workspace belongs to a different Git repository."));
    if (!is_valid_utf8(c->native())) return std::unexpected(std::string("Fleet worker workspace path is not valid UTF-8."));
    auto top = git_stdout(*c, {"rev-parse", "--show-toplevel"});
    if (!top) return std::unexpected(top.error());
    if (!is_valid_utf8(*top)) return std::unexpected(std::string("Fleet worker checkout root is not valid UTF-8."));
    auto root = canonical_directory(std::string(trim(*top)), "Fleet worker checkout root");
    if (!root) return std::unexpected(root.error());
    auto records = read_worktree_records(repo);
    if (!records) return std::unexpected(records.error().message());
    for (auto const& rec : *records) {
        // Prunable records and those whose path no longer resolves are passed over, as they cannot
        // stand for a live checkout.
        if (rec.prunable) continue;
        std::error_code ec;
        auto p = std::filesystem::canonical(rec.path, ec);
        if (ec || !(has_path_prefix(p, *root) && has_path_prefix(*root, p))) continue;
        if (rec.is_main) return std::unexpected(std::string("Fleet merge source must be an isolated worker checkout."));
        return to_info(rec);
    }
    return std::unexpected(std::string("Fleet worker workspace is not a live checkout registered to this repository."));
}

// `git worktree prune` covers all stale registrations at once, so a single prunable one outside
// the managed roots stops the whole run. In the refusal, unread is set only when the registry
// could not be read, which lets reattach_worktree give up on that and merely log the rest.
std::expected<void, PruneRefusal> prune_managed_registrations(std::filesystem::path const& repo,
                                                              std::vector<std::string> const& extra_args,
                                                              std::uint64_t deadline_seconds) {
    // Without git's registry nothing is known of the user's own checkouts
    // (one on a drive not mounted just now is prunable to git): no prune.
    auto records = read_worktree_records(repo);
    if (!records)
        return std::unexpected(PruneRefusal{records.error(), fmt::format("skipped prune: {}", records.error().message())});
    for (auto const& r : *records)
        if (r.prunable && !lies_under_managed_root(r.path))
            return std::unexpected(PruneRefusal{
                std::nullopt, fmt::format("skipped prune: {} is registered outside the managed roots", r.path)});
    std::vector<std::string> args = {"worktree", "prune"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto run = git::run_git_full_with_timeout(repo, args, deadline_seconds);
    if (!run.success) return std::unexpected(PruneRefusal{std::nullopt, run.stderr_text});
    return {};
}

bool registry_contains_worktree_path(std::vector<WorktreeInfo> const& entries, std::filesystem::path const& path) {
    // Both sides are brought to the same comparable form, since git's spelling of a path may
    // differ from the caller's.
    std::string want = comparable_worktree_registry_path(path);
    for (auto const& e : entries)
        if (comparable_worktree_registry_path(e.path) == want) return true;
    return false;
}

}  // namespace ravel::worktree
