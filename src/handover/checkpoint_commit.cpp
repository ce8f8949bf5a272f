#include "handover/checkpoint_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "git/git_runner.h"
#include "git/worktree_snapshot.h"
#include "handover/checkout_readers.h"
#include "handover/head_lock.h"
#include "handover/merge_guards.h"

namespace ravel::handover {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

namespace {

// The branch, HEAD, index and working tree are still what the caller proved.
std::expected<void, GitOpError> prove_unchanged(std::filesystem::path const& checkout, CheckpointExpectation const& e,
                                                bool with_worktree) {
    auto branch = git::run_git(checkout, {"symbolic-ref", "-q", "--short", "HEAD"});
    if (branch != e.branch)
        return op_error(GitErrorKind::BranchMismatch,
                        fmt::format("The checkout is no longer on \"{}\". Nothing was committed or merged.", e.branch),
                        fmt::format("expected branch {}, found {}", e.branch, optional_debug_form(branch)));
    if (auto merging = ensure_no_merge_in_progress(checkout); !merging) return std::unexpected(merging.error());
    auto head = git::run_git(checkout, {"rev-parse", "HEAD"});
    if (head != e.parent)
        return op_error(GitErrorKind::StalePreview,
                        fmt::format("Branch \"{}\" moved before the checkpoint. Nothing was committed or merged.",
                                    e.branch),
                        fmt::format("expected HEAD {}, found {}", e.parent, optional_debug_form(head)));
    auto index = git::run_git(checkout, {"write-tree"});
    if (index != e.index_tree)
        return op_error(GitErrorKind::DirtyTree,
                        "The staged changes moved before the checkpoint. Nothing was committed or merged.",
                        fmt::format("expected index {}, found {}", e.index_tree, optional_debug_form(index)));
    if (!with_worktree) return {};
    auto tree = git::snapshot_working_tree(checkout);
    if (tree != e.worktree_tree)
        return op_error(GitErrorKind::DirtyTree,
                        "The source files changed before the checkpoint. Nothing was committed or merged.",
                        fmt::format("expected worktree {}, found {}", e.worktree_tree, optional_debug_form(tree)));
    return {};
}

// Moves refs/heads/{branch} from old_sha to new_sha with git's own ref lock
// protocol (the branch's ".lock" file created exclusively, the value checked
// under it, then renamed into place). git cannot update the checked-out
// branch while this transaction holds HEAD.lock, since it would also lock
// HEAD for its reflog, so the move is made here.
std::expected<void, std::string> swap_branch_ref(std::filesystem::path const& checkout, std::string const& branch,
                                                 std::string const& old_sha, std::string const& new_sha) {
    std::string const ref = "refs/heads/" + branch;
    auto located = git::run_git_full(checkout, {"rev-parse", "--path-format=absolute", "--git-path", ref});
    if (!located.success || located.stdout_text.empty())
        return std::unexpected(fmt::format("couldn't locate {}: {}", ref, located.stderr_text));
    std::filesystem::path const path = located.stdout_text;
    std::filesystem::path const lock_path = path.string() + ".lock";
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(fmt::format("couldn't lock {}: {}", ref, std::strerror(errno)));
    UniqueFd file(fd);
    struct Unlock {
        std::filesystem::path path;
        bool armed = true;
        ~Unlock() {
            std::error_code ignored;
            if (armed) std::filesystem::remove(path, ignored);
        }
    } unlock{lock_path};
    auto current = git::run_git(checkout, {"rev-parse", "--verify", "--quiet", ref});
    if (current != old_sha)
        return std::unexpected(fmt::format("{} moved: expected {}, found {}", ref, old_sha, optional_debug_form(current)));
    std::string const text = new_sha + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
        return std::unexpected(fmt::format("couldn't write {}: {}", ref, std::strerror(errno)));
    file.reset();
    if (::rename(lock_path.c_str(), path.c_str()) != 0)
        return std::unexpected(fmt::format("couldn't move {}: {}", ref, std::strerror(errno)));
    unlock.armed = false;
    (void)fsync_directory(path.parent_path());
    return {};
}

}  // namespace

std::expected<git::GitOpResult, GitOpError> commit_handover_checkpoint_inner(std::filesystem::path const& checkout,
                                                                            CheckpointExpectation const& e) {
    // The working tree is proven under the lock below; a snapshot here would
    // only repeat the one the caller just took.
    if (!e.caller_proved)
        if (auto ok = prove_unchanged(checkout, e, false); !ok) return std::unexpected(ok.error());
    auto markers = e.caller_proved ? std::expected<std::vector<std::string>, GitOpError>{}
                                   : conflict_marker_files_between(checkout, e.parent, e.worktree_tree);
    if (!markers) return std::unexpected(markers.error());
    if (!markers->empty()) {
        GitOpError err = GitOpError::make(GitErrorKind::MergeConflict,
                                          "The checkpoint still contains newly added conflict markers. Nothing was "
                                          "committed or merged.",
                                          "isolated working-tree diff found leftover conflict markers");
        err.files = std::move(*markers);
        return std::unexpected(std::move(err));
    }
    auto created = git::run_git_full(checkout, {"commit-tree", e.worktree_tree, "-p", e.parent, "-m", e.message});
    if (!created.success || created.stdout_text.empty())
        return op_error(GitErrorKind::Unknown, "Couldn't create the checkpoint commit. Nothing was committed or merged.",
                        created.stderr_text);
    std::string const commit = created.stdout_text;

    auto lock = HeadLock::acquire(checkout);
    if (!lock) return std::unexpected(lock.error());
    if (auto ok = prove_unchanged(checkout, e, true); !ok) return std::unexpected(ok.error());
    if (auto moved = swap_branch_ref(checkout, e.branch, e.parent, commit); !moved)
        return op_error(GitErrorKind::StalePreview,
                        fmt::format("Branch \"{}\" moved before the checkpoint. Nothing was committed or merged.",
                                    e.branch),
                        moved.error());
    auto reset_index = git::run_git_full(checkout, {"read-tree", commit});
    auto head = git::run_git(checkout, {"rev-parse", "HEAD"});
    auto head_tree = git::run_git(checkout, {"rev-parse", "HEAD^{tree}"});
    auto index = git::run_git(checkout, {"write-tree"});
    auto tree = git::snapshot_working_tree(checkout);
    if (!reset_index.success || head != commit || head_tree != e.worktree_tree || index != e.worktree_tree ||
        tree != e.worktree_tree) {
        auto ref_back = swap_branch_ref(checkout, e.branch, commit, e.parent);
        auto index_back = git::run_git_full(checkout, {"read-tree", e.index_tree});
        return op_error(GitErrorKind::Unknown,
                        "The checkpoint could not be proven, so it was rolled back. Nothing was committed or merged.",
                        fmt::format("expected commit {} with tree {}; found HEAD {}, tree {}, index {}, worktree {}; "
                                    "branch restore ok={}, index restore ok={}",
                                    commit, e.worktree_tree, optional_debug_form(head), optional_debug_form(head_tree),
                                    optional_debug_form(index), optional_debug_form(tree), ref_back.has_value(),
                                    index_back.success));
    }
    if (auto released = lock->release(); !released) return std::unexpected(released.error());
    git::UndoToken token{"commit", e.branch, e.parent, std::nullopt, true, e.branch, commit, std::nullopt};
    return git::GitOpResult{fmt::format("Committed on \"{}\". Nothing was merged.", e.branch), std::move(token), commit,
                            e.branch};
}

}  // namespace ravel::handover

namespace ravel::handover {

namespace {

git::GitOpResult reviewed_result(std::string message, std::string const& branch, std::string const& parent,
                                 std::string const& commit) {
    git::UndoToken token{"commit", branch, parent, std::nullopt, true, branch, commit, std::nullopt};
    return git::GitOpResult{std::move(message), std::move(token), commit, branch};
}

std::optional<std::string> lower(std::optional<std::string> v) {
    if (v) v = to_lower_ascii(*v);
    return v;
}

std::string debug_list(std::optional<std::vector<std::string>> const& items) {
    if (!items) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < items->size(); ++i) out += (i ? ", " : "") + debug_quote((*items)[i]);
    return out + "])";
}

std::expected<void, GitOpError> no_new_markers(std::filesystem::path const& checkout, std::string const& from,
                                              std::string const& to, std::string message, std::string raw) {
    auto markers = conflict_marker_files_between(checkout, from, to);
    if (!markers) return std::unexpected(markers.error());
    if (markers->empty()) return {};
    GitOpError e = GitOpError::make(GitErrorKind::MergeConflict, std::move(message), std::move(raw));
    e.files = std::move(*markers);
    return std::unexpected(std::move(e));
}

// A first attempt moved the branch to live: accepted only when live is
// exactly the reviewed commit, then the checkout is settled and proven.
std::expected<git::GitOpResult, GitOpError> reconcile_handover_checkpoint_retry(
    std::filesystem::path const& checkout, std::string const& branch, std::string const& live, std::string const& h,
    std::string const& i, std::string const& w, std::string const& message) {
    std::optional<std::vector<std::string>> parents;
    if (auto run = git::run_git_full(checkout, {"rev-list", "--parents", "-n", "1", live}); run.success && !run.stdout_text.empty())
        parents = parse_parent_list(run.stdout_text);
    auto tree = lower(git::run_git(checkout, {"rev-parse", live + "^{tree}"}));
    auto body = git::run_git(checkout, {"show", "-s", "--format=%B", live});
    if (body) body = std::string(trim(*body));
    if (!(parents && *parents == std::vector<std::string>{h} && tree == w && body == message))
        return op_error(GitErrorKind::BranchMismatch,
                        "The source branch changed to a different commit after review. Regenerate the integration "
                        "checkpoint.",
                        fmt::format("live={}, parents={}, tree={}, message={}", live, debug_list(parents),
                                    optional_debug_form(tree), optional_debug_form(body)));
    auto lock = HeadLock::acquire(checkout);
    if (!lock) return std::unexpected(lock.error());
    if (auto ok = ensure_handover_branch(checkout, branch); !ok) return std::unexpected(ok.error());
    if (auto ok = ensure_no_merge_in_progress(checkout); !ok) return std::unexpected(ok.error());
    auto head = strict_handover_head(checkout);
    if (!head) return std::unexpected(head.error());
    auto tip = strict_local_branch_tip(checkout, branch);
    if (!tip) return std::unexpected(tip.error());
    if (*head != live || *tip != live)
        return op_error(GitErrorKind::BranchMismatch,
                        "The source branch moved while its reviewed commit response was being recovered.",
                        fmt::format("expected {}", live));
    auto snapshot = lower(git::snapshot_working_tree(checkout));
    if (snapshot != w)
        return op_error(GitErrorKind::DirtyTree,
                        "The reviewed commit exists, but source files changed before its response was recovered. "
                        "Those changes were preserved.",
                        fmt::format("expected worktree {}, found {}", w, optional_debug_form(snapshot)));
    auto index = lower(git::run_git(checkout, {"write-tree"}));
    if (index != i && index != w)
        return op_error(GitErrorKind::DirtyTree,
                        "The reviewed commit exists, but staged source changes moved before its response was "
                        "recovered. They were preserved.",
                        fmt::format("expected index {} or {}, found {}", i, w, optional_debug_form(index)));
    if (auto ok = no_new_markers(checkout, h, w,
                                 "The reviewed commit contains conflict markers. The base branch was not changed.",
                                 "reconciled reviewed tree contains leftover conflict markers");
        !ok)
        return std::unexpected(ok.error());
    if (index != w)
        if (auto synced = git::run_git_full(checkout, {"read-tree", w}); !synced.success)
            return op_error(GitErrorKind::Unknown,
                            "The reviewed commit exists, but its exact index could not be recovered. No merge or "
                            "cleanup should run.",
                            synced.stderr_text);
    auto settled_index = lower(git::run_git(checkout, {"write-tree"}));
    auto settled_tree = lower(git::snapshot_working_tree(checkout));
    auto settled_head = strict_handover_head(checkout);
    if (!settled_head) return std::unexpected(settled_head.error());
    if (*settled_head != live || settled_index != w || settled_tree != w)
        return op_error(GitErrorKind::Unknown,
                        "The reviewed commit response could not prove a settled source checkout. No merge or cleanup "
                        "should run.",
                        fmt::format("index={}, worktree={}", optional_debug_form(settled_index),
                                    optional_debug_form(settled_tree)));
    if (auto released = lock->release(); !released) return std::unexpected(released.error());
    return reviewed_result(fmt::format("Reviewed source commit on \"{}\" was recovered. Nothing was merged.", branch),
                           branch, h, live);
}

}  // namespace

std::expected<git::GitOpResult, GitOpError> commit_reviewed_handover_checkpoint(
    std::filesystem::path const& checkout, std::string const& branch_arg, std::string const& expected_head,
    std::string const& expected_index_tree, std::string const& expected_worktree_tree, std::string const& message_arg) {
    auto inside = git::run_git_full(checkout, {"rev-parse", "--is-inside-work-tree"});
    if (!inside.success || inside.stdout_text != "true")
        return op_error(GitErrorKind::NotARepo, "This folder is not a Git repository.");
    std::string const branch(trim(branch_arg));
    if (branch.empty()) return op_error(GitErrorKind::InvalidName, "The reviewed source branch is required.");
    if (auto ok = ensure_handover_branch(checkout, branch); !ok) return std::unexpected(ok.error());
    if (auto ok = ensure_no_merge_in_progress(checkout); !ok) return std::unexpected(ok.error());
    auto h = require_existing_git_object(checkout, "expected source HEAD", expected_head, "commit");
    if (!h) return std::unexpected(h.error());
    auto i = require_existing_git_object(checkout, "expected source index tree", expected_index_tree, "tree");
    if (!i) return std::unexpected(i.error());
    auto w = require_existing_git_object(checkout, "expected source worktree", expected_worktree_tree, "tree");
    if (!w) return std::unexpected(w.error());
    std::string const message(trim(message_arg));
    if (message.empty()) return op_error(GitErrorKind::InvalidName, "The reviewed commit message is required.");

    auto live = git::run_git(checkout, {"rev-parse", "HEAD"});
    if (!live)
        return op_error(GitErrorKind::BranchMismatch, "The source branch no longer has the reviewed parent commit.",
                        fmt::format("expected HEAD {}, found no commit", *h));
    if (*live != *h) return reconcile_handover_checkpoint_retry(checkout, branch, *live, *h, *i, *w, message);
    auto snapshot = lower(git::snapshot_working_tree(checkout));
    if (snapshot != *w)
        return op_error(GitErrorKind::DirtyTree,
                        "The source files changed after the handover was generated. Regenerate it before continuing.",
                        fmt::format("expected tree {}, found {}", *w, optional_debug_form(snapshot)));
    auto index = lower(git::run_git(checkout, {"write-tree"}));
    if (index != *i)
        return op_error(GitErrorKind::DirtyTree,
                        "The staged source changes moved after the handover was generated. Regenerate it before "
                        "continuing.",
                        fmt::format("expected index tree {}, found {}", *i, optional_debug_form(index)));
    if (auto ok = no_new_markers(checkout, *h, *w,
                                 "The reviewed checkpoint still contains conflict markers. Repair it before continuing.",
                                 "reviewed handover tree contains leftover conflict markers");
        !ok)
        return std::unexpected(ok.error());
    auto committed = commit_handover_checkpoint_inner(checkout, CheckpointExpectation{branch, *h, *i, *w, message, true});
    if (!committed) return committed;
    return reviewed_result(fmt::format("Reviewed source committed on \"{}\". Nothing was merged.", branch), branch, *h,
                           committed->new_sha.value_or(""));
}

}  // namespace ravel::handover
