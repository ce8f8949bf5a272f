#include "handover/artifact_commit.h"

#include <fmt/format.h>

#include "core/sha256_text.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/worktree_snapshot.h"
#include "git/write_intent.h"
#include "handover/artifact_recovery.h"
#include "handover/checkout_readers.h"
#include "handover/handover_files.h"
#include "json/read.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;
using git::GitOpError;

std::unexpected<GitOpError> refusal(GitErrorKind kind, std::string message, std::string raw = {},
                                    std::string const& file = {}) {
    GitOpError e{kind, std::move(message), std::move(raw), {}};
    if (!file.empty()) e.files.push_back(file);
    return std::unexpected(std::move(e));
}

std::expected<void, GitOpError> require_work_tree(std::filesystem::path const& dir) {
    auto inside = git::run_git_full(dir, {"rev-parse", "--is-inside-work-tree"});
    if (inside.success && inside.stdout_text == "true") return {};
    // A repository git refuses answers with git's own words and remedy.
    if (auto const check = git::check_work_tree(dir); check.refused || check.failed) return git::not_a_work_tree(check);
    return refusal(GitErrorKind::NotARepo, "This folder is not a Git repository.", inside.stderr_text);
}

// A read shown in a raw text: the value, or none.
std::string shown(git::GitRun const& run) {
    return run.success && !run.stdout_text.empty() ? debug_quote(run.stdout_text) : std::string("none");
}

std::optional<std::string> current_head(std::filesystem::path const& root) {
    auto head = git::run_git_full(root, {"rev-parse", "HEAD"});
    if (!head.success || head.stdout_text.empty()) return std::nullopt;
    return normalize_object_id(head.stdout_text);
}

}  // namespace

std::expected<HandoverArtifactResult, GitOpError> commit_handover_artifact_unlocked(
    std::filesystem::path const& worktree, std::string const& expected_branch, std::string const& expected_head,
    std::string const& expected_worktree_tree, std::string const& markdown) {
    if (auto ok = require_work_tree(worktree); !ok) return std::unexpected(ok.error());
    std::string const branch(trim(expected_branch));
    if (branch.empty())
        return refusal(GitErrorKind::InvalidName,
                       "The session branch is missing. Refresh the workspace before saving the handover.");
    if (trim(markdown).empty())
        return refusal(GitErrorKind::InvalidName,
                       "The handover is empty. Add a goal, outcome, or next step before continuing.");
    auto top = git::run_git_full(worktree, {"rev-parse", "--show-toplevel"});
    if (!top.success || top.stdout_text.empty())
        return refusal(GitErrorKind::NotARepo, "This folder is not a Git repository.", top.stderr_text);
    std::filesystem::path const root = top.stdout_text;
    if (!git::same_checkout_path(worktree, root))
        return refusal(GitErrorKind::InvalidName, "The handover must be saved from the session workspace root.",
                       fmt::format("provided {}, repository root {}", worktree.string(), root.string()));
    // A note that an earlier run left behind when it was killed half-way
    // through this write would count as a change since the review.
    settle_interrupted_handover_notes(root);
    if (auto on_branch = ensure_handover_branch(root, branch); !on_branch) return std::unexpected(on_branch.error());

    std::string const head_expected = normalize_object_id(trim(expected_head));
    auto head = current_head(root);
    if (!head)
        return refusal(GitErrorKind::Unknown, "Save the project's first checkpoint before creating a handover.",
                       "HEAD does not resolve to a commit");
    if (*head != head_expected)
        return refusal(GitErrorKind::BranchMismatch,
                       "The source checkpoint changed after review. Regenerate the handover before saving it.",
                       fmt::format("expected HEAD {}, found {}", debug_quote(head_expected), debug_quote(*head)));
    std::string const tree_expected = normalize_object_id(trim(expected_worktree_tree));
    auto snapshot = git::snapshot_working_tree_with_add_args(root, {"add", "-A"});
    if (!snapshot || normalize_object_id(*snapshot) != tree_expected)
        return refusal(GitErrorKind::DirtyTree,
                       "The source files changed after review. Regenerate the handover before saving it.",
                       fmt::format("expected tree {}, found {}", debug_quote(tree_expected),
                                   snapshot ? debug_quote(*snapshot) : std::string("none")));

    // Recorded before the note is written, so that the next start or the next
    // save recognises a note this write left behind.
    std::string const file_name = new_handover_file_name(branch);
    HandoverNoteRecord record{.branch = branch,
                              .head = *head,
                              .file_name = file_name,
                              .content_bytes = markdown.size(),
                              .content_sha256 = sha256_text_hex(markdown)};
    auto intent = git::WriteIntent::begin_at(kHandoverNoteWriteKind, root, json::write(record));
    if (!intent) return std::unexpected(intent.error());
    auto pending = create_handover_file_named(root, file_name, markdown);
    if (!pending) return std::unexpected(pending.error());
    std::string const path = pending->relative_path;
    auto fail = [&](GitOpError error) {
        pending->cleanup();
        if (error.files.empty()) error.files.push_back(path);
        return std::unexpected(std::move(error));
    };
    std::string const message = fmt::format("handover: continue from {}", branch);
    auto blob = write_handover_blob(root, markdown);
    if (!blob) return fail(blob.error());
    auto built = build_handover_commit(root, *head, path, *blob, message);
    if (!built) return fail(built.error());
    std::string const commit = normalize_object_id(built->commit);

    auto parent = git::run_git_full(root, {"rev-parse", commit + "^"});
    auto tree = git::run_git_full(root, {"rev-parse", commit + "^{tree}"});
    auto at_path = git::run_git_full(root, {"rev-parse", fmt::format("{}:{}", commit, path)});
    auto paths = git::run_git_full(root, {"diff-tree", "--root", "--no-commit-id", "--name-only", "-r", "--no-renames", commit});
    auto const changed = paths.success ? changed_path_list(paths.stdout_text) : std::vector<std::string>{};
    bool const verified = parent.success && normalize_object_id(parent.stdout_text) == *head && tree.success &&
                          normalize_object_id(tree.stdout_text) == normalize_object_id(built->tree) &&
                          at_path.success && normalize_object_id(at_path.stdout_text) == normalize_object_id(*blob) &&
                          paths.success && changed.size() == 1 && changed.front() == path;
    if (!verified)
        return fail(GitOpError{GitErrorKind::Unknown,
                               "The isolated handover commit could not be verified. Nothing was merged or deleted.",
                               fmt::format("parent={}, tree={}, blob={}, paths={}", shown(parent), shown(tree),
                                           shown(at_path), paths.success ? debug_quote(paths.stdout_text) : "none"),
                               {}});

    if (auto on_branch = ensure_handover_branch(root, branch); !on_branch) return fail(on_branch.error());
    if (auto again = current_head(root); again != *head)
        return fail(GitOpError{GitErrorKind::BranchMismatch,
                               "This branch changed while the handover was being saved. Review the latest work and try "
                               "again.",
                               fmt::format("expected HEAD {}, found {}", debug_quote(*head),
                                           again ? debug_quote(*again) : std::string("none")),
                               {}});
    record.commit = commit;
    record.blob = normalize_object_id(*blob);
    if (auto recorded = intent->advance(json::write(record)); !recorded) return fail(recorded.error());
    auto moved = git::run_git_full(root, {"update-ref", "refs/heads/" + branch, commit, *head});
    if (!moved.success)
        return fail(GitOpError{GitErrorKind::BranchMismatch,
                               "The source branch moved while the reviewed handover was being saved. The competing "
                               "branch state was kept.",
                               moved.stderr_text, {}});

    // Published: from here on the note stays, whatever the synchronisation says.
    auto staged = git::run_git_full(root, {"update-index", "--add", "--cacheinfo",
                                           fmt::format("{},{},{}", built->mode, normalize_object_id(*blob), path)});
    auto now_branch = git::run_git_full(root, {"symbolic-ref", "-q", "HEAD"});
    auto now_head = git::run_git_full(root, {"rev-parse", "HEAD"});
    auto entry = git::run_git_full(root, {"ls-files", "--stage", "--", path});
    bool const synced = staged.success && now_branch.success && git::branch_of_ref(now_branch.stdout_text) == branch && now_head.success &&
                        normalize_object_id(now_head.stdout_text) == commit && entry.success &&
                        index_entry_matches(built->mode, normalize_object_id(*blob), entry.stdout_text);
    if (!synced)
        return refusal(GitErrorKind::Unknown,
                       "The handover commit was created, but its checkout could not be synchronized safely. Nothing "
                       "was merged or deleted.",
                       !staged.success ? staged.stderr_text
                                       : fmt::format("branch={}, HEAD={}, index={}", shown(now_branch), shown(now_head),
                                                     shown(entry)),
                       path);
    return HandoverArtifactResult{path, commit};
}

std::expected<HandoverCheckoutIdentity, GitOpError> handover_checkout_identity_blocking(
    std::filesystem::path const& checkout) {
    if (auto ok = require_work_tree(checkout); !ok) return std::unexpected(ok.error());
    auto branch = strict_handover_branch(checkout);
    if (!branch) return std::unexpected(branch.error());
    auto head = strict_handover_head(checkout);
    if (!head) return std::unexpected(head.error());
    return HandoverCheckoutIdentity{std::move(*branch), std::move(*head)};
}

}  // namespace ravel::handover
