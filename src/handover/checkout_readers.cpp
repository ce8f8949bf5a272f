#include "handover/checkout_readers.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/write_runners.h"
#include "handover/handover_artifact.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;
using git::GitOpError;
using git::GitRun;

std::unexpected<GitOpError> reader_refusal(GitErrorKind kind, std::string message, std::string raw,
                                   std::vector<std::string> files = {}) {
    return std::unexpected(GitOpError{kind, std::move(message), std::move(raw), std::move(files)});
}

// The lines of text, without their terminators.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        auto start = i;
        while (i < text.size() && !space(text[i])) ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    return tokens;
}

bool exited_with(GitRun const& run, int code) { return run.exited_normally && run.exit_code == code; }

std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

bool hex_id(std::string_view v) {
    return (v.size() == 40 || v.size() == 64) && std::ranges::all_of(v, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

std::string normalize_object_id(std::string_view id) { return to_lower_ascii(id); }

std::string debug_list_form(std::vector<std::string> const& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + debug_quote(items[i]);
    return out + "]";
}

Strict<std::string> strict_handover_head(Path const& checkout) {
    auto run = git::run_git_full(checkout, {"rev-parse", "--verify", "HEAD^{commit}"});
    if (!run.success || run.stdout_text.empty())
        return reader_refusal(GitErrorKind::Unknown, "Couldn't verify the merge destination commit.", run.stderr_text);
    return normalize_object_id(run.stdout_text);
}

Strict<std::string> strict_handover_branch(Path const& checkout) {
    auto run = git::run_git_full(checkout, {"symbolic-ref", "--quiet", "HEAD"});
    auto const branch = run.success ? git::branch_of_ref(run.stdout_text) : std::nullopt;
    if (branch) return *branch;
    if (exited_with(run, 0) || exited_with(run, 1))
        return reader_refusal(GitErrorKind::DetachedHead,
                      "The merge destination is detached from a branch. Reattach it before continuing.",
                      run.stderr_text);
    return reader_refusal(GitErrorKind::Unknown, "Couldn't verify the merge destination branch.", run.stderr_text);
}

Strict<std::optional<std::string>> optional_handover_branch(Path const& checkout) {
    auto run = git::run_git_full(checkout, {"symbolic-ref", "--quiet", "HEAD"});
    if (exited_with(run, 0) || exited_with(run, 1)) return git::branch_of_ref(run.stdout_text);
    return reader_refusal(GitErrorKind::Unknown, "Couldn't inspect the checkout after the guarded merge.", run.stderr_text);
}

Strict<std::string> strict_local_branch_tip(Path const& checkout, std::string const& branch) {
    auto run = git::run_git_full(checkout, {"rev-parse", "--verify", fmt::format("refs/heads/{}^{{commit}}", branch)});
    if (!run.success || run.stdout_text.empty())
        return reader_refusal(GitErrorKind::BranchNotFound, fmt::format("The source branch \"{}\" no longer exists.", branch),
                      run.stderr_text);
    return normalize_object_id(run.stdout_text);
}

Strict<std::vector<std::string>> unmerged_index_files(Path const& checkout) {
    auto paths = git::git_nul_paths_checked(checkout, {"diff", "--name-only", "-z", "--diff-filter=U", "--"});
    if (!paths)
        return reader_refusal(GitErrorKind::Unknown, "Git could not inspect the index for unresolved merge conflicts.",
                      paths.error().stderr_text);
    return sorted_unique(std::move(*paths));
}

Strict<std::vector<std::string>> dirty_files_against_tree(Path const& checkout, std::string const& tree) {
    // The writes' own look: the checkout's files as their git will find
    // them, through the repository's filters.
    auto tracked = git::git_nul_paths_checked(checkout, {"diff", "--name-only", "-z", "--no-ext-diff", tree, "--"},
                                              git::ConfiguredPrograms::AsGit);
    if (!tracked)
        return reader_refusal(GitErrorKind::Unknown,
                      "Couldn't verify the base checkout before synchronizing the guarded merge.",
                      tracked.error().stderr_text);
    auto untracked = git::git_nul_paths_checked(checkout, {"ls-files", "-z", "--others", "--exclude-standard", "--"},
                                                git::ConfiguredPrograms::AsGit);
    if (!untracked)
        return reader_refusal(GitErrorKind::Unknown, "Couldn't verify untracked files before synchronizing the guarded merge.",
                      untracked.error().stderr_text);
    std::vector<std::string> paths = std::move(*tracked);
    paths.insert(paths.end(), untracked->begin(), untracked->end());
    return sorted_unique(std::move(paths));
}

Strict<std::vector<std::string>> staged_files_against_tree(Path const& checkout, std::string const& tree) {
    auto staged = git::git_nul_paths_checked(
        checkout, {"diff-index", "--cached", "--name-only", "-z", "--ignore-submodules=none", tree, "--"});
    if (!staged)
        return reader_refusal(GitErrorKind::Unknown,
                              "Couldn't verify the base checkout before synchronizing the guarded merge.",
                              staged.error().stderr_text);
    return sorted_unique(std::move(*staged));
}

Strict<void> ensure_handover_branch(Path const& checkout, std::string const& expected) {
    auto found = git::checked_out_branch(checkout);
    if (found && trim(*found).empty()) found.reset();
    if (!found)
        return reader_refusal(GitErrorKind::DetachedHead,
                      "This workspace is detached from its session branch. Reattach it before saving the handover.",
                      fmt::format("expected branch {}, found detached HEAD", debug_quote(expected)));
    std::string const name(trim(*found));
    if (name != expected)
        return reader_refusal(GitErrorKind::BranchMismatch,
                      fmt::format("This workspace moved from \"{}\" to \"{}\". Review it before saving the handover.",
                                  expected, name),
                      fmt::format("expected branch {}, found {}", debug_quote(expected), debug_quote(name)));
    return {};
}

std::vector<std::string> marker_files_from_check(GitRun const& run) {
    static constexpr std::string_view kMarker = ": leftover conflict marker";
    std::vector<std::string> paths;
    for (auto const* text : {&run.stdout_text, &run.stderr_text}) {
        for (auto line : split_lines(*text)) {
            auto at = line.find(kMarker);
            if (at == std::string_view::npos) continue;
            auto prefix = line.substr(0, at);
            auto colon = prefix.rfind(':');
            if (colon == std::string_view::npos) continue;
            auto number = prefix.substr(colon + 1);
            if (!std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) continue;
            auto path = prefix.substr(0, colon);
            while (path.starts_with('"')) path.remove_prefix(1);
            while (path.ends_with('"')) path.remove_suffix(1);
            if (!path.empty()) paths.emplace_back(path);
        }
    }
    return sorted_unique(std::move(paths));
}

std::vector<std::string> parse_parent_list(std::string_view line) {
    std::vector<std::string> parents;
    bool first = true;
    for (auto token : split_whitespace(line)) {
        if (first) {
            first = false;
            continue;
        }
        parents.push_back(normalize_object_id(token));
    }
    return parents;
}

Strict<std::string> strict_blob_id_at_commit(Path const& checkout, std::string const& commit,
                                             std::string const& relative_path, GitErrorKind kind,
                                             std::string const& message) {
    auto const spec = fmt::format("{}:{}", commit, relative_path);
    auto type = git::run_git_full(checkout, {"cat-file", "-t", spec});
    if (!type.success || type.stdout_text != "blob")
        return reader_refusal(kind, message,
                      type.success ? fmt::format("expected blob, found object type {}", debug_quote(type.stdout_text))
                                   : type.stderr_text,
                      {relative_path});
    auto id = git::run_git_full(checkout, {"rev-parse", "--verify", spec});
    if (!id.success || !hex_id(id.stdout_text))
        return reader_refusal(GitErrorKind::Unknown, "Git could not resolve the exact handover blob identity.",
                      id.stderr_text.empty() ? id.stdout_text : id.stderr_text, {relative_path});
    return normalize_object_id(id.stdout_text);
}

Strict<HandoverTargetVerification> verify_handover_target(Path const& worktree, std::string_view expected_head,
                                                          std::string_view required_ancestor,
                                                          std::string_view artifact_commit_sha,
                                                          std::string_view artifact_relative_path) {
    if (auto const check = git::check_work_tree(worktree); !check.readable()) return git::not_a_work_tree(check);
    HandoverTargetVerification v;
    auto const expected = TRY(git::require_full_commit_id("expected replacement HEAD", expected_head));
    v.required_ancestor = TRY(git::require_full_commit_id("required handover commit", required_ancestor));
    v.artifact_commit_sha = TRY(git::require_full_commit_id("handover artifact commit", artifact_commit_sha));
    v.artifact_relative_path = TRY(validate_handover_artifact_relative_path(artifact_relative_path));
    v.head_sha = TRY(strict_handover_head(worktree));
    if (v.head_sha != expected)
        return reader_refusal(GitErrorKind::BranchMismatch, "The replacement worktree HEAD changed before it could be verified.",
                      fmt::format("expected {}, found {}", expected, v.head_sha));
    if (!TRY(git::strict_is_ancestor(worktree, v.required_ancestor, v.head_sha)))
        return reader_refusal(GitErrorKind::UnmergedBranch,
                      "The replacement worktree does not contain the reviewed handover commit.",
                      fmt::format("{} is not an ancestor of {}", v.required_ancestor, v.head_sha));
    v.artifact_blob_sha = TRY(strict_blob_id_at_commit(
        worktree, v.artifact_commit_sha, v.artifact_relative_path, GitErrorKind::InvalidName,
        "The saved handover path does not identify a Git blob in the reviewed artifact commit."));
    auto const head_blob =
        TRY(strict_blob_id_at_commit(worktree, v.head_sha, v.artifact_relative_path, GitErrorKind::UnmergedBranch,
                                     "The replacement worktree does not contain the reviewed handover artifact."));
    if (head_blob != v.artifact_blob_sha)
        return reader_refusal(GitErrorKind::UnmergedBranch,
                      "The replacement worktree does not preserve the exact reviewed handover artifact.",
                      fmt::format("expected blob {}, found {}", v.artifact_blob_sha, head_blob),
                      {v.artifact_relative_path});
    return v;
}

}  // namespace ravel::handover
