#include "git_write/merge_commit.h"

#include <future>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/reviewed_head_hooks.h"
#include "git/write_runners.h"
#include "git_write/merge_message.h"
#include "handover/checkout_readers.h"

namespace ravel::git_write {

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// git with variables and standard input of its own, under the hooks'
// deadline: the repository's hooks, drivers and signing program may run.
git::GitResult<git::GitProcessOutput> run_with(std::filesystem::path const& checkout,
                                               std::vector<std::string> const& args, Env env = {},
                                               std::string input = {}) {
    git::PreparedCommand cmd{"git", args, checkout, std::move(env), std::move(input)};
    return git::command_output_with_timeout(cmd, git::kHookDeadline, args);
}

// Why a run failed, in git's words, or why git gave no answer.
std::string failure_text(git::GitResult<git::GitProcessOutput> const& out) {
    auto const run = git::to_git_run(out);
    if (!run.exited_normally) return git::git_reply(out, {}).error().why();
    return run.stderr_text.empty() ? run.stdout_text : run.stderr_text;
}

// The hooks git runs during a merge. Around its commit, in the checkout,
// they see the merged files and index there, MERGE_HEAD and MERGE_MSG; after
// it, the merge state of the commit is still there and the ref update names
// HEAD first; the index's hook runs at each of its writes.
constexpr char const* kMergeHooks[] = {"pre-merge-commit", "prepare-commit-msg", "commit-msg",
                                       "reference-transaction", "post-merge", "post-index-change"};

// The tree git's merge of the two commits gives, the repository's merge
// drivers included; why not where it conflicts or git cannot tell.
std::expected<std::string, std::string> clean_merge_tree(std::filesystem::path const& checkout,
                                                         std::string const& target_sha, std::string const& source_sha) {
    std::vector<std::string> const args{"merge-tree", "--write-tree", "--no-messages", target_sha, source_sha};
    auto out = git::git_reply(run_with(checkout, args), args);
    if (!out) return std::unexpected(out.error().message());
    auto const tree = handover::normalize_object_id(trim(out->out));
    if (tree.empty() || tree.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::unexpected(std::string("git's merge tree is no tree id"));
    auto const verified = git::read_object_id(checkout, tree, "tree");
    if (!verified) return std::unexpected(verified.error().message());
    if (*verified != tree) return std::unexpected(fmt::format("git's merge tree {} is not stored", tree));
    return tree;
}

}  // namespace

std::optional<OffCheckoutMerge> plan_off_checkout_merge(std::filesystem::path const& checkout,
                                                        MergeCommitSpec const& spec) {
    auto in_checkout = [&](std::string_view why) -> std::optional<OffCheckoutMerge> {
        spdlog::info("[git-write] the merge of {} in {} is git merge's own: {}", spec.source, path_text(checkout), why);
        return std::nullopt;
    };
    // Where git finds the hooks, beside the configuration, side by side.
    auto site = std::async(std::launch::async, [&] { return git::read_hook_site(checkout); });
    auto settings = read_merge_settings(checkout, spec.branch);
    auto hooks = site.get();
    if (!hooks) return in_checkout(fmt::format("the hooks folder could not be found: {}", hooks.error()));
    if (!settings) return in_checkout(settings.error());
    for (char const* hook : kMergeHooks) {
        auto const runs = git::git_runs_hook(*hooks, hook);
        if (!runs) return in_checkout(fmt::format("the {} hook could not be looked at", hook));
        if (*runs) return in_checkout(fmt::format("git runs the {} hook", hook));
    }
    auto tree = clean_merge_tree(checkout, spec.target_sha, spec.source_sha);
    if (!tree) return in_checkout(fmt::format("git's merge tree is not clean: {}", tree.error()));
    auto message = git_merge_message(checkout, {spec.source, spec.source_sha, spec.branch, spec.message}, *settings);
    if (!message) return in_checkout("git merge would not commit the message as written");
    return OffCheckoutMerge{std::move(*tree), std::move(*message), settings->sign, settings->auto_maintenance};
}

std::expected<std::string, std::string> make_merge_commit(std::filesystem::path const& checkout,
                                                          MergeCommitSpec const& spec, OffCheckoutMerge const& plan) {
    std::vector<std::string> args{"commit-tree", plan.tree, "-p", spec.target_sha, "-p", spec.source_sha};
    // commit-tree signs only when asked; git merge signs where commit.gpgsign says.
    if (plan.sign) args.push_back("-S");
    // The message on standard input is committed as it stands.
    auto made = run_with(checkout, args, {}, plan.message);
    if (!made || !made->success())
        return std::unexpected(fmt::format("git could not make the merge commit: {}", failure_text(made)));
    auto const commit = handover::normalize_object_id(trim(made->stdout_bytes));
    if (commit.empty()) return std::unexpected(std::string("the merge commit git made could not be verified: git named none"));
    auto const parents = git::read_git_text(checkout, {"rev-list", "--parents", "-n", "1", commit});
    if (!parents) return std::unexpected(fmt::format("the merge commit {} could not be verified: {}", commit,
                                                     parents.error().message()));
    auto const made_tree = git::read_object_id(checkout, commit, "tree");
    if (!made_tree) return std::unexpected(fmt::format("the merge commit {} could not be verified: {}", commit,
                                                       made_tree.error().message()));
    if (handover::parse_parent_list(*parents) != std::vector{spec.target_sha, spec.source_sha} || *made_tree != plan.tree)
        return std::unexpected(fmt::format("the merge commit {} git made could not be verified (parents {}, tree {})",
                                           commit, debug_quote(*parents), optional_debug_form(*made_tree)));
    return commit;
}

std::expected<void, std::string> write_orig_head(std::filesystem::path const& checkout, std::string const& commit) {
    auto out = run_with(checkout, {"update-ref", "-m", "updating ORIG_HEAD", "ORIG_HEAD", commit});
    if (!out || !out->success())
        return std::unexpected(fmt::format("git could not write ORIG_HEAD: {}", failure_text(out)));
    return {};
}

void run_after_merge(std::filesystem::path const& checkout, MergeCommitSpec const& spec, OffCheckoutMerge const& plan) {
    if (!plan.auto_maintenance) return;
    Env const env{{"GIT_REFLOG_ACTION", merge_reflog_action(spec.source)},
                  {"GITHEAD_" + spec.source_sha, "refs/heads/" + spec.source}};
    auto out = run_with(checkout, {"maintenance", "run", "--auto", "--no-quiet"}, env);
    if (!out || !out->success())
        spdlog::info("[git-write] {}: git's automatic maintenance after the merge failed: {}", path_text(checkout),
                     failure_text(out));
}

}  // namespace ravel::git_write
