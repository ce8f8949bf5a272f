#include "handover/merge_guards.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/worktree_snapshot.h"
#include "git/write_runners.h"

namespace ravel::handover {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

std::expected<bool, GitOpError> merge_head_present(std::filesystem::path const& checkout) {
    auto run = git::run_git_full(checkout, {"rev-parse", "--quiet", "--verify", "MERGE_HEAD"});
    if (run.exit_code == 0) return true;
    if (run.exit_code == 1) return false;
    return op_error(GitErrorKind::Unknown, "Git could not inspect whether a merge is still in progress.",
                    run.stderr_text);
}

std::expected<std::vector<std::string>, GitOpError> unmerged_paths(std::filesystem::path const& checkout) {
    auto out = git::run_git_output(checkout, {"diff", "--name-only", "--diff-filter=U", "-z"});
    if (!out || !out->success())
        return op_error(GitErrorKind::Unknown, "Git could not inspect the index for unmerged entries.",
                        out ? std::string(trim(utf8_lossy(out->stderr_bytes))) : out.error().message());
    std::vector<std::string> paths;
    std::string text = utf8_lossy(out->stdout_bytes);
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) paths.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

std::expected<std::string, GitOpError> require_existing_git_object(std::filesystem::path const& project,
                                                                   std::string_view label, std::string_view value,
                                                                   std::string_view kind) {
    auto id = git::require_full_commit_id(label, value);
    if (!id) return id;
    auto run = git::run_git_full(project, {"rev-parse", "--verify", fmt::format("{}^{{{}}}", *id, kind)});
    if (!run.success || to_lower_ascii(run.stdout_text) != *id)
        return git::op_error(GitErrorKind::BranchMismatch, fmt::format("Git could not verify the exact {}.", label),
                             run.stderr_text.empty() ? run.stdout_text : run.stderr_text);
    return id;
}

std::expected<std::vector<std::string>, GitOpError> unstaged_or_untracked_files(std::filesystem::path const& checkout) {
    auto unstaged = git::git_nul_paths_checked(checkout, {"diff", "--name-only", "-z", "--no-ext-diff", "--"});
    if (!unstaged)
        return op_error(GitErrorKind::Unknown, "Git could not verify the unstaged merge resolution.",
                        unstaged.error().stderr_text);
    auto untracked = git::git_nul_paths_checked(checkout, {"ls-files", "-z", "--others", "--exclude-standard", "--"});
    if (!untracked)
        return op_error(GitErrorKind::Unknown, "Git could not verify untracked files during merge resolution.",
                        untracked.error().stderr_text);
    std::vector<std::string> paths = std::move(*unstaged);
    paths.insert(paths.end(), untracked->begin(), untracked->end());
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

std::expected<void, GitOpError> ensure_no_merge_in_progress(std::filesystem::path const& checkout) {
    auto unmerged = unmerged_paths(checkout);
    if (!unmerged) return std::unexpected(unmerged.error());
    auto head = merge_head_present(checkout);
    if (!head) return std::unexpected(head.error());
    if (!*head && unmerged->empty()) return {};
    GitOpError e = GitOpError::make(GitErrorKind::MergeConflict,
                                    "A merge is still being resolved. Finish or abort it before saving another "
                                    "checkpoint.",
                                    *head ? "MERGE_HEAD exists" : "the index contains unmerged entries");
    e.files = std::move(*unmerged);
    return std::unexpected(std::move(e));
}

std::vector<std::string> parse_conflict_marker_report(std::string const& report) {
    static constexpr std::string_view kMarker = ": leftover conflict marker";
    std::vector<std::string> files;
    std::size_t start = 0;
    while (start < report.size()) {
        auto end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        std::string_view line(report.data() + start, end - start);
        start = end + 1;
        auto at = line.find(kMarker);
        if (at == std::string_view::npos) continue;
        std::string_view head = line.substr(0, at);
        auto colon = head.rfind(':');  // before the line number
        if (colon == std::string_view::npos) continue;
        std::string_view path = head.substr(0, colon);
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
        if (!path.empty()) files.emplace_back(path);
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

std::expected<std::vector<std::string>, GitOpError> conflict_marker_files_between(
    std::filesystem::path const& checkout, std::string const& base, std::string const& tree) {
    auto run = git::run_git_full_c_locale(checkout, {"diff", "--check", "--no-ext-diff", base, tree, "--"});
    auto files = parse_conflict_marker_report(run.stdout_text + "\n" + run.stderr_text);
    if (!run.success && files.empty() && !run.stderr_text.empty())
        return op_error(GitErrorKind::Unknown, "Git could not verify the merged content for conflict markers.",
                        run.stderr_text);
    return files;
}

std::expected<MergeDestinationSnapshot, GitOpError> capture_merge_destination(std::filesystem::path const& checkout) {
    MergeDestinationSnapshot s;
    auto head = git::run_git(checkout, {"rev-parse", "HEAD"});
    if (!head)
        return op_error(GitErrorKind::NoCommits, "The destination has no commit to merge into.",
                        "HEAD did not resolve before merge");
    s.head = *head;
    auto index = git::run_git(checkout, {"write-tree"});
    if (!index)
        return op_error(GitErrorKind::Unknown, "Couldn't capture the destination index before merging.",
                        "git write-tree failed before merge");
    s.index_tree = *index;
    auto tree = git::snapshot_working_tree(checkout);
    if (!tree)
        return op_error(GitErrorKind::Unknown, "Couldn't capture the destination files before merging.",
                        "isolated working-tree snapshot failed before merge");
    s.worktree_tree = *tree;
    s.branch = git::checked_out_branch(checkout);
    return s;
}

std::expected<void, std::string> prove_merge_destination_restored(std::filesystem::path const& checkout,
                                                                  MergeDestinationSnapshot const& s) {
    auto merge_head = merge_head_present(checkout);
    if (!merge_head) return std::unexpected(fmt::format("MERGE_HEAD inspection failed: {}", merge_head.error().raw));
    auto unmerged = unmerged_paths(checkout);
    if (!unmerged) return std::unexpected(fmt::format("unmerged-index inspection failed: {}", unmerged.error().raw));
    auto branch = git::checked_out_branch(checkout);
    auto head = git::run_git(checkout, {"rev-parse", "HEAD"});
    auto index = unmerged->empty() ? git::run_git(checkout, {"write-tree"}) : std::nullopt;
    auto tree = git::snapshot_working_tree(checkout);
    bool same = branch == s.branch && head == s.head && index == s.index_tree && tree == s.worktree_tree &&
                !*merge_head && unmerged->empty();
    if (same) return {};
    return std::unexpected(fmt::format(
        "expected branch {}, HEAD {}, index {}, worktree {}; found branch {}, HEAD {}, index {}, worktree {}, "
        "MERGE_HEAD={}, unmerged={}",
        optional_debug_form(s.branch), s.head, s.index_tree, s.worktree_tree, optional_debug_form(branch), optional_debug_form(head),
        optional_debug_form(index), optional_debug_form(tree), *merge_head, unmerged->size()));
}

LegacyMergePrediction legacy_merge_tree_conflicts(std::filesystem::path const& checkout,
                                                  std::string const& destination, std::string const& source) {
    LegacyMergePrediction p;
    auto base = git::run_git(checkout, {"merge-base", destination, source});
    if (!base) return p;
    auto out = git::run_git_capture_read_only(checkout, {"merge-tree", *base, destination, source});
    if (!out) return p;
    // Each file section starts with a line naming the change ("changed in
    // both", "added in both", ...) followed by "  our|their|base|result ... path"
    // lines, then the merged text starting with "@@".
    std::optional<std::string> current;
    std::size_t start = 0;
    while (start < out->size()) {
        auto end = out->find('\n', start);
        if (end == std::string::npos) end = out->size();
        std::string_view line(out->data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line[0] != ' ' && line[0] != '@' && line[0] != '+' && line[0] != '-') {
            current.reset();
            continue;
        }
        if (line.starts_with("  ")) {
            // "  our    100644 <sha> path": the path is all that follows the
            // third field, spaces included, exactly as git wrote it.
            std::string_view rest = line.substr(2);
            bool whole = true;
            for (int field = 0; field < 3 && whole; ++field) {
                rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
                auto const sp = rest.find(' ');
                if (sp == std::string_view::npos) whole = false;
                else rest.remove_prefix(sp + 1);
            }
            if (whole && !rest.empty()) current = std::string(rest);
            continue;
        }
        if (current && line.find("<<<<<<<") != std::string_view::npos &&
            std::find(p.files.begin(), p.files.end(), *current) == p.files.end())
            p.files.push_back(*current);
    }
    p.conflict = !p.files.empty();
    return p;
}

std::vector<std::string> checkout_sensitive_dirty_files(std::filesystem::path const& checkout,
                                                        git::ConfiguredPrograms programs) {
    std::vector<std::string> files;
    for (auto args : {std::vector<std::string>{"diff", "--name-only", "-z"},
                      std::vector<std::string>{"diff", "--cached", "--name-only", "-z"},
                      std::vector<std::string>{"ls-files", "--others", "--exclude-standard", "-z"}}) {
        auto paths = git::git_nul_paths(checkout, args, programs);
        files.insert(files.end(), paths.begin(), paths.end());
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

std::expected<void, std::string> delete_local_branch_if_exact(std::filesystem::path const& checkout,
                                                              std::string const& branch, std::string const& expected) {
    if (git::checked_out_branch(checkout) == branch)
        return std::unexpected(fmt::format("refused to delete refs/heads/{}: it is currently checked out", branch));
    auto found = git::run_git(checkout, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch});
    if (!found) return std::unexpected(fmt::format("refs/heads/{} no longer exists", branch));
    if (*found != expected)
        return std::unexpected(
            fmt::format("refused to delete refs/heads/{}: expected {}, found {}", branch, expected, *found));
    auto run = git::run_git_full(checkout, {"update-ref", "-d", "refs/heads/" + branch, expected});
    if (!run.success) return std::unexpected(fmt::format("couldn't delete the exact branch reference: {}", run.stderr_text));
    return {};
}

}  // namespace ravel::handover
