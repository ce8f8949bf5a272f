#include "handover/handover_merge.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/result.h"
#include "core/temp_directory.h"
#include "core/text.h"
#include "git/commit_signing.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/write_runners.h"
#include "handover/checkout_readers.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;
using git::GitOpError;
using git::GitRun;

constexpr std::string_view kConflict =
    "Some changes overlap. The base checkout was not changed; the source worktree and branch were kept.";

std::unexpected<GitOpError> merge_refusal(GitErrorKind kind, std::string_view message, std::string raw,
                                          std::vector<std::string> files = {}) {
    return std::unexpected(GitOpError{kind, std::string(message), std::move(raw), std::move(files)});
}

std::string error_or_output(GitRun const& run) { return run.stderr_text.empty() ? run.stdout_text : run.stderr_text; }

std::vector<std::string> nonblank_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        if (!line.empty()) out.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// The tree id verified as a tree of the project, or the given refusal.
std::expected<std::string, GitOpError> verified_tree(std::filesystem::path const& project, std::string const& id,
                                                     std::string_view invalid_message) {
    auto check = git::run_git_full(project, {"rev-parse", "--verify", id + "^{tree}"});
    if (!check.success || normalize_object_id(check.stdout_text) != id)
        return merge_refusal(GitErrorKind::Unknown, invalid_message, check.stderr_text);
    return id;
}

std::string debug_form(std::optional<std::string> const& value) { return optional_debug_form(value); }

}  // namespace

std::expected<HandoverMergeCommit, GitOpError> build_handover_merge(std::filesystem::path const& project,
                                                                   std::string const& source_branch,
                                                                   std::string const& source_tip,
                                                                   std::string const& base_branch,
                                                                   std::string const& base_head) {
    auto const tree = TRY(build_handover_merge_tree(project, source_tip, base_head));
    // Signed as git merge signs its merge commit (commit.gpgsign): the commit
    // becomes the base branch's tip.
    auto created = git::commit_tree_as_git_commits(
        project, {tree, "-p", base_head, "-p", source_tip, "-m",
                  fmt::format("Merge handover {} into {}", source_branch, base_branch)});
    if (!created.success || created.stdout_text.empty())
        return merge_refusal(GitErrorKind::Unknown,
                             "Git could not create the immutable handover merge commit. No branch was changed.",
                             created.stderr_text);
    auto const commit = normalize_object_id(created.stdout_text);
    auto parents_line = git::run_git(project, {"rev-list", "--parents", "-n", "1", commit});
    auto tree_line = git::run_git(project, {"rev-parse", commit + "^{tree}"});
    std::optional<std::vector<std::string>> parents;
    if (parents_line) parents = parse_parent_list(*parents_line);
    std::optional<std::string> read_tree;
    if (tree_line) read_tree = normalize_object_id(trim(*tree_line));
    bool const exact = parents && read_tree && *parents == std::vector<std::string>{base_head, source_tip} &&
                       *read_tree == tree;
    if (!exact) {
        std::string parents_text = "None";
        if (parents) {
            std::vector<std::string> quoted;
            for (auto const& p : *parents) quoted.push_back(debug_quote(p));
            parents_text = fmt::format("Some([{}])", fmt::join(quoted, ", "));
        }
        return merge_refusal(GitErrorKind::Unknown,
                             "The immutable handover merge commit could not be verified. No branch was changed.",
                             fmt::format("parents={}, tree={}", parents_text, debug_form(read_tree)));
    }
    return HandoverMergeCommit{commit, tree};
}

std::expected<std::string, GitOpError> build_handover_merge_tree(std::filesystem::path const& project,
                                                                std::string const& source_tip,
                                                                std::string const& base_head) {
    // NUL-separated: the tree id, then each conflicted name as it stands.
    auto out = git::run_git_output(
        project, {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", base_head, source_tip});
    auto const run = git::to_git_run(out);
    std::vector<std::string> fields;
    if (out)
        for (auto field : git::split_nul(out->stdout_bytes)) fields.push_back(utf8_lossy(field));
    if (run.success) {
        std::string const first = fields.empty() ? std::string() : fields.front();
        auto id = normalize_object_id(trim(first));
        if (id.empty())
            return merge_refusal(GitErrorKind::Unknown,
                                 "Git did not return the immutable merge tree. No branch was changed.", "");
        return verified_tree(project, id, "Git returned an invalid merge tree. No branch was changed.");
    }
    if (!run.stdout_text.empty()) {
        if (run.exited_normally && run.exit_code == 1) {
            std::vector<std::string> files(fields.begin() + (fields.empty() ? 0 : 1), fields.end());
            return merge_refusal(GitErrorKind::MergeConflict, kConflict, run.stderr_text, std::move(files));
        }
        return merge_refusal(GitErrorKind::Unknown,
                             "Git could not construct the guarded merge without touching the checkout. The source "
                             "worktree and branch were kept.",
                             error_or_output(run));
    }
    return legacy_handover_merge_tree(project, source_tip, base_head);
}

std::expected<std::string, GitOpError> legacy_handover_merge_tree(std::filesystem::path const& project,
                                                                 std::string const& source_tip,
                                                                 std::string const& base_head) {
    auto bases_run = git::run_git_full(project, {"merge-base", "--all", base_head, source_tip});
    auto bases = nonblank_lines(bases_run.stdout_text);
    if (!bases_run.success || bases.empty())
        return merge_refusal(GitErrorKind::Unknown,
                             "Git could not identify the immutable merge base. No branch was changed.",
                             bases_run.stderr_text);
    // The scratch directory goes with this handle on every path.
    auto scratch = TempDirectory::create("ravelthorn-handover-merge-");
    if (!scratch)
        return merge_refusal(GitErrorKind::Unknown, "Git could not prepare an isolated legacy merge. No branch was changed.",
                             scratch.error().message());
    auto const work_tree = scratch->path() / "worktree";
    auto const index = scratch->path() / "index";
    std::error_code ec;
    if (!std::filesystem::create_directory(work_tree, ec))
        return merge_refusal(GitErrorKind::Unknown, "Git could not prepare an isolated legacy merge. No branch was changed.",
                             ec ? ec.message() : std::string("the scratch worktree already exists"));
    auto in_scratch = [&](std::vector<std::string> const& args) {
        return git::run_git_full_with_scratch_checkout(project, index, work_tree, args);
    };
    if (auto r = in_scratch({"read-tree", base_head}); !r.success)
        return merge_refusal(GitErrorKind::Unknown, "Git could not seed the isolated legacy merge. No branch was changed.",
                             r.stderr_text);
    if (auto r = in_scratch({"checkout-index", "--all", "--force"}); !r.success)
        return merge_refusal(GitErrorKind::Unknown,
                             "Git could not populate the isolated legacy merge. No branch was changed.", r.stderr_text);
    if (auto r = in_scratch({"update-index", "--refresh"}); !r.success)
        return merge_refusal(GitErrorKind::Unknown,
                             "Git could not verify the isolated legacy merge baseline. No branch was changed.",
                             r.stderr_text);
    std::vector<std::string> merge_args{"merge-recursive"};
    merge_args.insert(merge_args.end(), bases.begin(), bases.end());
    merge_args.insert(merge_args.end(), {"--", base_head, source_tip});
    auto merged = in_scratch(merge_args);
    if (!merged.success) {
        std::vector<std::string> conflicted;
        auto unmerged = in_scratch({"ls-files", "--unmerged", "-z"});
        if (unmerged.success) {
            std::string_view records = unmerged.stdout_text;
            while (!records.empty()) {
                auto end = records.find('\0');
                auto record = records.substr(0, end);
                if (auto tab = record.find('\t'); tab != std::string_view::npos)
                    conflicted.emplace_back(record.substr(tab + 1));
                if (end == std::string_view::npos) break;
                records.remove_prefix(end + 1);
            }
            std::ranges::sort(conflicted);
            conflicted.erase(std::unique(conflicted.begin(), conflicted.end()), conflicted.end());
        }
        if ((merged.exited_normally && merged.exit_code == 1) || !conflicted.empty())
            return merge_refusal(GitErrorKind::MergeConflict, kConflict, error_or_output(merged), std::move(conflicted));
        return merge_refusal(GitErrorKind::Unknown,
                             "Git could not construct the guarded merge in its isolated legacy checkout. No branch was "
                             "changed.",
                             error_or_output(merged));
    }
    auto written = in_scratch({"write-tree"});
    if (!written.success || written.stdout_text.empty())
        return merge_refusal(GitErrorKind::Unknown,
                             "Git could not write the immutable legacy merge tree. No branch was changed.",
                             written.stderr_text);
    return verified_tree(project, normalize_object_id(written.stdout_text),
                         "Git returned an invalid legacy merge tree. No branch was changed.");
}

}  // namespace ravel::handover
