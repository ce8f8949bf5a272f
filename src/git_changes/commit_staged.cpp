#include "git_changes/commit_staged.h"

#include <future>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/result.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/recovery_locks.h"
#include "git/repository_locks.h"
#include "git/reviewed_head_hooks.h"
#include "git/tree_writer.h"
#include "git/users_hand.h"
#include "git/write_intent.h"
#include "git/write_runners.h"
#include "git_changes/git_answers.h"
#include "git_changes/index_publication.h"
#include "git_changes/path_staging.h"
#include "json/members.h"

namespace ravel::git_changes {

using git::GitErrorKind;

namespace {

git::GitOpError hook_index_drift_error(std::string const& reviewed_tree, std::optional<std::string> const& committed_tree,
                                       std::optional<std::string> const& rollback_error,
                                       std::optional<std::string> const& restore_error) {
    std::string_view message;
    if (!rollback_error && !restore_error)
        message = "A Git hook staged additional files after review. The commit was rolled back and your exact staged "
                  "selection was restored. Review the hook changes, then commit again.";
    else if (!rollback_error)
        message = "A Git hook staged additional files after review. The commit was rolled back, but Git could not "
                  "restore your previous staged selection. Review staged files before continuing.";
    else if (!restore_error)
        message = "A Git hook staged additional files after review. Git could not safely roll back the new commit, but "
                  "your previous staged selection was restored. Inspect HEAD before continuing.";
    else
        message = "A Git hook staged additional files after review, and automatic recovery was incomplete. Inspect "
                  "HEAD and staged files before continuing.";
    auto outcome = [](std::optional<std::string> const& e) { return e ? "failed: " + *e : std::string("restored"); };
    return git_error(GitErrorKind::StalePreview, std::string(message),
                     fmt::format("reviewed index tree: {}\ncommitted tree: {}\nref rollback: {}\nindex restore: {}",
                                 reviewed_tree, committed_tree.value_or("<unavailable>"), outcome(rollback_error),
                                 outcome(restore_error)));
}

constexpr std::string_view kCommitStagedIntent = "commitStaged";

constexpr std::string_view kChangedAfterReview =
    "HEAD or the staged-file selection changed after review. Refresh Git and try again.";

git::GitOpError changed_after_review(std::string raw = {}) {
    return git_error(GitErrorKind::StalePreview, std::string(kChangedAfterReview), std::move(raw));
}

// The checkout as the commit starts from it, read by one git run where it
// can be: whether it is a work tree, HEAD's commit, tree and full ref, the
// index file and the folders the hooks need. A checkout that run cannot
// answer for (an unborn branch, a folder that is no work tree) is read the
// plain way, without the folders.
struct CheckoutReading {
    struct Folders {
        Path git_dir;
        Path common_dir;
        Path top;
    };
    bool inside = false;
    /// Why the checkout was not read, when it was not (the plain way).
    git::WorkTreeCheck check;
    std::optional<std::string> head;
    std::optional<std::string> symbolic;
    std::optional<std::string> head_tree;
    std::optional<Path> index;
    std::optional<Folders> folders;
};

CheckoutReading read_checkout(Path const& repo) {
    // Whatever the one run did not answer is read the plain way.
    auto run = git::read_git_text(repo, {"rev-parse", "--is-inside-work-tree", "--path-format=absolute", "--git-dir",
                                         "--git-common-dir", "--git-path", "index", "--show-toplevel", "HEAD",
                                         "HEAD^{tree}", "--symbolic-full-name", "HEAD", "--"});
    std::vector<std::string_view> lines;
    for (std::string_view rest = run ? std::string_view(*run) : std::string_view(); !rest.empty();) {
        auto const end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    CheckoutReading out;
    if (lines.size() == 9 && lines[0] == "true" && lines[8] == "--") {
        out.inside = true;
        out.folders = CheckoutReading::Folders{Path(lines[1]), Path(lines[2]), Path(lines[4])};
        out.index = Path(lines[3]);
        out.head = std::string(lines[5]);
        out.head_tree = std::string(lines[6]);
        // A detached HEAD's full name is HEAD itself.
        if (lines[7] != "HEAD") out.symbolic = std::string(lines[7]);
        return out;
    }
    out.check = git::check_work_tree(repo);
    out.inside = out.check.readable();
    if (!out.inside) return out;
    auto head = read_head(repo);
    auto symbolic = read_head_ref(repo);
    // What git did not answer is not taken for an unborn or detached HEAD.
    for (auto const* answer : {&head, &symbolic})
        if (!*answer) {
            out.inside = false;
            out.check.failed = answer->error().message();
            return out;
        }
    out.head = std::move(*head);
    out.symbolic = std::move(*symbolic);
    return out;
}

// The saved index of a known index file (an unreadable one answered as
// the snapshot answers it).
OpResult<IndexSnapshot> snapshot_of(Path const& repo, Path const& index) {
    auto bytes = read_index_contents(index);
    if (!bytes) return IndexSnapshot::capture(repo);
    return IndexSnapshot{index, std::move(*bytes)};
}

// The hooks of the commit write their verdict beside the write's record, so
// the recovery of a commit a crash cut short finds what they decided.
Path verdict_file_of(git::PendingIntent const& record) {
    Path file = record.file;
    file.replace_extension(".head-verdict");
    return file;
}

}  // namespace

std::expected<git::RecoveryOutcome, std::string> recover_interrupted_staged_commit(git::PendingIntent const& intent) {
    Path const& repo = intent.repository;
    Json const& details = intent.details;
    auto const reviewed_tree = json::text_member(details, "indexTree");
    if (!reviewed_tree) return std::unexpected(std::string("the record names no reviewed index"));
    if (auto early = git::early_recovery_outcome(repo)) return *early;
    auto const verdict_file = verdict_file_of(intent);
    auto const symbolic_before = json::text_member(details, "symbolicBefore");
    auto const head_before = json::text_member(details, "headBefore");
    // Only the commit the hooks recorded before HEAD moved is this write's;
    // they accept nothing but a commit of the reviewed tree, so no ref of
    // this write ever needs moving back. A commit they refused leaves the
    // index holding what a hook staged for it, which goes back to the
    // reviewed tree unless the user's hand stands in the way.
    auto const verdict = git::read_head_verdict(verdict_file);
    using Kind = git::HeadVerdict::Kind;
    bool const drifted = verdict && verdict->kind == Kind::TreeDiffers && !verdict->detail.empty();
    git::WriteMade const made{
        fmt::format("the commit of the staged changes (tree {}) in {}", *reviewed_tree, path_text(repo)),
        *reviewed_tree, drifted ? verdict->detail : *reviewed_tree, {}};
    // Under the HEAD lock and git's index lock nothing of git's changes the
    // checkout while it is judged.
    auto taken = git::take_recovery_locks(repo);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return git::RecoveryOutcome::Later;
    auto& locks = **taken;
    auto const told = [&](std::string cut, std::string since, std::string ended, git::UsersHand const& hand,
                          bool users) -> std::expected<git::RecoveryOutcome, std::string> {
        if (auto released = locks.release(); !released) return std::unexpected(released.error());
        remove_quietly(verdict_file);
        git::log_recovery("[git_changes]", {made.write, std::move(cut), std::move(since), std::move(ended),
                                            git::kept_as_the_user_has_them(hand)},
                          users || !hand.empty());
        return git::RecoveryOutcome::Settled;
    };
    auto const fails = [&](std::string why) -> std::expected<git::RecoveryOutcome, std::string> {
        (void)locks.release();
        return std::unexpected(std::move(why));
    };
    // A HEAD git gave no answer for decides nothing: the record stays.
    auto const ref = read_head_ref(repo);
    if (!ref) return fails(ref.error().message());
    auto const head = read_head(repo);
    if (!head) return fails(head.error().message());
    bool const unmoved = *ref == symbolic_before && *head == head_before;
    std::string const moved_since =
        unmoved ? std::string()
                : fmt::format("HEAD is at {}{} since", head->value_or("no commit"),
                              *ref == symbolic_before ? std::string() : fmt::format(" on {}", ref->value_or("no branch")));
    if (verdict && verdict->kind == Kind::Accepted) {
        if (*head == verdict->commit && *ref == symbolic_before)
            return told("was cut short once git made its commit", {},
                        fmt::format("it is finished at {}", verdict->commit), {}, false);
        if (*head == verdict->commit) {
            // HEAD on the commit under another name since (detached there,
            // or a branch the user made there): the line says where the
            // branch it was made on stands.
            std::string since = moved_since;
            if (symbolic_before) {
                auto const tip = git::read_object_id(repo, *symbolic_before, "commit");
                if (!tip) return fails(tip.error().message());
                since = git::head_on_made_since(*symbolic_before, *tip, verdict->commit, head_before);
            }
            return told("was cut short once git made its commit", since,
                        fmt::format("it is finished at {}, where HEAD is", verdict->commit), {}, true);
        }
        return told("was cut short once git made its commit", moved_since,
                    fmt::format("it is finished at {}, and HEAD is left where the user moved it", verdict->commit), {},
                    true);
    }
    if (!drifted) {
        std::string const before = "was cut short before git made its commit, or once git refused it";
        if (unmoved) return told(before, {}, "nothing of it is left: HEAD and the index are as they stand", {}, false);
        return told(before, moved_since, "it is left as the user has it", {}, true);
    }
    std::string const cut =
        fmt::format("was cut short once git refused the commit a hook had staged more for (tree {})", verdict->detail);
    if (!unmoved) return told(cut, moved_since, "it is left as it stands, with the index as the user has it", {}, true);
    auto hand = git::judge_users_hand(locks.index, *reviewed_tree, verdict->detail);
    if (!hand) return fails(hand.error());
    if (git::verdict_of(*hand, git::Verdict::Undo) == git::Verdict::Leave)
        return told(cut, {}, "it is left as it stands, with what the hook staged in the index", *hand, true);
    // The reviewed tree goes back by git's two-tree read of the index alone,
    // so every entry the hook left alone keeps its flags (skip-worktree,
    // assume-unchanged, a sparse checkout's) and an entry of the user's own
    // (a path marked with `git add -N`) stays, as git keeps them.
    auto const still = [&]() -> std::optional<std::string> {
        auto const now = read_head(repo);
        if (!now) return now.error().message();
        if (*now == head_before) return std::nullopt;
        return fmt::format("HEAD moved to {} during the recovery", now->value_or("no commit"));
    };
    if (auto read = git::read_index_across(locks.index, verdict->detail, *reviewed_tree, still); !read)
        return fails(fmt::format("couldn't restore the index: {}", read.error().detail));
    return told(cut, {}, "it is taken back: the index holds the reviewed staging again, and HEAD is where it was", {},
                false);
}

std::optional<std::string> rollback_hook_drift_commit(Path const& repo, std::optional<std::string> const& symbolic_before,
                                                      std::optional<std::string> const& head_before,
                                                      std::optional<std::string> const& new_head) {
    if (!new_head) return "Git reported a successful commit, but its new commit SHA could not be read; no ref was moved.";
    std::string ref;
    if (symbolic_before) {
        ref = *symbolic_before;
    } else {
        auto named = read_head_ref(repo);
        if (!named) return named.error().message() + "; no ref was moved.";
        if (*named) return "HEAD changed from detached to symbolic during the commit; no ref was moved.";
        ref = "HEAD";
    }
    auto run = head_before ? git::run_git_full(repo, {"update-ref", ref, *head_before, *new_head})
                           : git::run_git_full(repo, {"update-ref", "-d", ref, *new_head});
    if (run.success) return std::nullopt;
    if (!run.stderr_text.empty()) return run.stderr_text;
    return fmt::format("Git refused to restore {} with an exact-SHA guard.", ref);
}

OpResult<git::GitOpResult> commit_staged(Path const& repo, std::string const& message, bool amend,
                                         std::optional<std::string> const& expected_head_sha,
                                         std::string const& expected_index_tree_sha) {
    // The repository's hooks setting is read while the lock is taken (only a
    // read); a lock failure is still the answer that comes first.
    auto configured_hooks = std::async(std::launch::async, [&] { return git::configured_hooks_path(repo); });
    auto guard = git::lock_repository_mutation(repo);
    if (!guard) {
        configured_hooks.wait();
        return std::unexpected(
            git_error(GitErrorKind::Unknown, "Couldn't safely reserve this repository for the Git change.", guard.error()));
    }
    git::recover_interrupted_intents(kCommitStagedIntent, repo, recover_interrupted_staged_commit);
    auto const reading = read_checkout(repo);
    auto hooks_path = configured_hooks.get();
    if (!reading.inside) return git::not_a_work_tree(reading.check);
    std::string text(trim(message));
    if (text.empty()) return std::unexpected(git_error(GitErrorKind::InvalidName, "Add a short note about what you changed."));
    auto const& head_before = reading.head;
    auto const& symbolic_before = reading.symbolic;
    if (head_before != expected_head_sha) return std::unexpected(changed_after_review());
    // The index is read once: its tree, and its bytes to put back.
    auto snapshot = reading.index ? snapshot_of(repo, *reading.index) : IndexSnapshot::capture(repo);
    std::optional<std::string> index_tree;
    if (snapshot) {
        if (auto store = git::object_store_of_index(snapshot->index_path))
            index_tree = git::write_tree_of_index(*store, snapshot->contents);
    }
    // Where git must write the tree (another object format, a split index),
    // the tree it stores in the index is the one the commit then uses.
    if (!index_tree) index_tree = TRY(index_tree_identity(repo, git::IndexUse::AsWritesCommand));
    if (*index_tree != expected_index_tree_sha) return std::unexpected(changed_after_review());
    if (amend && !head_before)
        return std::unexpected(git_error(GitErrorKind::NothingToCommit, "There is no commit to amend yet."));
    if (reading.head_tree && !index_tree->starts_with("unmerged:")) {
        // Nothing is staged exactly when the index holds HEAD's tree.
        if (*index_tree == *reading.head_tree)
            return std::unexpected(git_error(GitErrorKind::NothingToCommit, "There are no staged changes to commit."));
    } else {
        // Staged changes: status 1, no words.
        git::GitReadOptions differs;
        differs.answers = {{1, {}}};
        auto staged = git::read_git(repo, {"diff", "--cached", "--quiet", "--exit-code"}, differs);
        if (!staged) return std::unexpected(staged.error().refusal());
        if (staged->code == 0)
            return std::unexpected(git_error(GitErrorKind::NothingToCommit, "There are no staged changes to commit."));
    }
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));

    // Recorded first, so a crash on the way leaves neither a commit of more
    // than was reviewed nor the index a hook changed for it.
    auto intent = git::WriteIntent::begin(kCommitStagedIntent, repo,
                                          {{"headBefore", git::intent_value(head_before)},
                                           {"symbolicBefore", git::intent_value(symbolic_before)},
                                           {"indexTree", expected_index_tree_sha}});
    if (!intent) return std::unexpected(std::move(intent.error()));
    auto const verdict_file = verdict_file_of(intent->record());
    struct RemoveAfter {
        Path path;
        ~RemoveAfter() { remove_quietly(path); }
    } remove_verdict{verdict_file};
    // git moves HEAD only from the reviewed branch at the reviewed commit, to
    // a commit of the reviewed tree: its hooks decide while git holds the ref
    // locks, and record the commit before the ref moves.
    git::ReviewedHead reviewed{symbolic_before, head_before, expected_index_tree_sha, std::nullopt};
    if (!expected_index_tree_sha.starts_with("unmerged:")) reviewed.index_tree = expected_index_tree_sha;
    std::expected<git::HookSite, std::string> site = std::unexpected(std::string());
    if (reading.folders && hooks_path)
        site = git::hook_site(reading.folders->git_dir, reading.folders->common_dir, reading.folders->top, *hooks_path);
    else
        site = git::read_hook_site(repo);
    auto hooks = site ? git::ReviewedHeadHooks::prepare(*site, verdict_file, reviewed)
                      : std::expected<git::ReviewedHeadHooks, std::string>(std::unexpected(site.error()));
    if (!hooks) return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't safely prepare the commit.", hooks.error()));
    auto args = hooks->git_options();
    args.insert(args.end(), {"commit"});
    if (amend) args.push_back("--amend");
    args.insert(args.end(), {"-m", text});
    auto commit = git::run_git_full(repo, args);
    auto const verdict = hooks->verdict();
    // A hook that still ran when git was ended (at the deadline) does not
    // take back a commit the hooks accepted and git made.
    auto const ended = hooks->ended_after_move(repo, commit);
    using Verdict = git::HeadVerdict::Kind;
    auto restore = [&] { return restore_index_while_head_is(repo, *snapshot, symbolic_before, head_before); };

    if (!commit.success && !ended) {
        if (verdict && verdict->kind == Verdict::IndexChanged)
            return std::unexpected(changed_after_review(commit.stderr_text));
        if (verdict && verdict->kind == Verdict::TreeDiffers) {
            // No ref moved: git refused the commit in its own transaction.
            auto restored = restore();
            return std::unexpected(hook_index_drift_error(
                expected_index_tree_sha, verdict->detail.empty() ? std::nullopt : std::optional(verdict->detail),
                std::nullopt, restored ? std::nullopt : std::optional<std::string>(restored.error())));
        }
        auto restored = restore();
        bool moved = verdict && verdict->kind == Verdict::HeadMoved;
        if (!moved) {
            // Where git gives no answer for HEAD, the failure is not taken for
            // a HEAD that moved.
            auto ref = read_head_ref(repo);
            auto head = ref ? read_head(repo) : git::GitRead<std::optional<std::string>>(std::nullopt);
            for (auto const* read : {&ref, &head})
                if (!*read)
                    return std::unexpected(git_error(
                        GitErrorKind::Unknown, "Couldn't create the commit, and the checkout could not be read afterwards.",
                        fmt::format("{}\n{}{}", commit.stderr_text, read->error().message(),
                                    restored ? std::string() : "\n" + restored.error())));
            moved = *ref != symbolic_before || *head != head_before;
        }
        if (moved) return std::unexpected(changed_after_review(commit.stderr_text));
        if (restored) return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't create the commit.", commit.stderr_text));
        return std::unexpected(git_error(GitErrorKind::Unknown,
                                         "Couldn't create the commit, and Git couldn't restore the previous staged-file "
                                         "selection. Review staged changes before trying again.",
                                         commit.stderr_text + "\n" + restored.error()));
    }

    auto success = [&](std::string const& new_head, std::optional<std::string> branch) {
        git::GitOpResult r;
        r.message = amend ? "Amended the latest commit with the staged changes." : "Committed the staged changes.";
        r.new_sha = new_head;
        r.branch = std::move(branch);
        std::string prev = head_before.value_or("");
        r.undo = git::UndoToken{"commit", r.branch, prev, std::nullopt, !prev.empty(), r.branch, new_head, std::nullopt};
        r.raw = ended;
        return r;
    };
    if (verdict && verdict->kind == Verdict::Accepted) return success(verdict->commit, git::branch_of_ref(symbolic_before));

    // A git that ran no reference-transaction hook (or none of the hooks
    // could run) moved HEAD unjudged: the commit is checked after the fact
    // and rolled back by compare-and-swap. What git gives no answer for
    // decides nothing: the commit stays, and the answer says so.
    auto unverified = [&](git::GitNoAnswer const& none) {
        return std::unexpected(unread_after_write("Git reported the commit, but it could not be verified.", none));
    };
    auto new_head_read = read_head(repo);
    if (!new_head_read) return unverified(new_head_read.error());
    auto const& new_head = *new_head_read;
    std::optional<std::string> committed_tree;
    if (new_head) {
        auto tree = git::read_git_text(repo, {"rev-parse", "HEAD^{tree}"});
        if (!tree) return unverified(tree.error());
        committed_tree = std::move(*tree);
    }
    if (new_head && committed_tree && *committed_tree == expected_index_tree_sha) {
        auto branch = read_checked_out_branch(repo);
        if (!branch) return unverified(branch.error());
        return success(*new_head, std::move(*branch));
    }
    auto rollback = rollback_hook_drift_commit(repo, symbolic_before, head_before, new_head);
    auto restored = restore();
    return std::unexpected(hook_index_drift_error(expected_index_tree_sha, committed_tree, rollback,
                                                  restored ? std::nullopt : std::optional<std::string>(restored.error())));
}

}  // namespace ravel::git_changes
