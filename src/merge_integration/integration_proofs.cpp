/*
 * Tests the claims of an integration receipt one condition at a time and stops at the first that
 * fails. The larger proofs are built from smaller ones: the merge boundary from two ancestor
 * checks, the clean retained source from prove_retained_source, and both the retained and the
 * cleanup proof from the durable session check. A question that could not be answered is refused
 * like a false claim, though with its own text, so an unknown state does not pass as proof.
 */
#include "merge_integration/integration_proofs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "handover/artifact_commit.h"
#include "session/agent_teardown.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"
#include "worktree/integration_guard.h"
#include "worktree/worktree_registry.h"

namespace ravel::merge_integration {

namespace {

// Returns the bare unexpected rather than a Proof, so the same helper converts into each Proof
// type here, whatever value it carries.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }


// Whether a path exists; the system error when that cannot be told.
std::expected<bool, std::string> path_exists(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    // ENOTDIR means that a parent in the path is not a directory, so nothing can exist below it.
    // Other errors, such as a denied search permission, stay errors, because they do not show that
    // the path is absent.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(os_error_text(errno));
}

// With these dispositions the worktree is meant to stay, so the cleanup proof does not ask for its
// removal. A missing disposition is not a keeping one, and "kept_debris" and "quarantined" are
// left out because they get a check of their own.
bool is_keeping_disposition(std::optional<std::string> const& d) {
    return d && (*d == "shared" || *d == "kept_unmerged" || *d == "kept_dirty");
}

}  // namespace

Proof<> prove_git_ancestor(std::string const& repo, std::string const& ancestor, std::string const& descendant,
                           std::string const& label) {
    // git answers "no" with status 1, without a word.
    auto run = git::read_git(repo, {"merge-base", "--is-ancestor", ancestor, descendant}, {.answers = {{1, {}}}});
    if (!run)
        return refuse(fmt::format("Git could not verify the proposed merge receipt's {}: {}", label, run.error().message()));
    if (run->code == 0) return {};
    return refuse(fmt::format("The proposed merge receipt is not truthful: {}.", label));
}

// Proves a chain: the integrated source tip leads to the merge commit, and the merge commit leads
// to the live base head. If the base has since moved from merge M to a later commit N on top of
// it, the receipt still holds; if the base was reset to a commit before M, it is refused.
Proof<> prove_recorded_merge_boundary(MergeIntegrationRun const& run, std::string const& live_base_head) {
    if (!run.merge_sha) return refuse("The proposed merge receipt has no exact merge commit.");
    if (!run.integrated_source_tip) return refuse("The proposed merge receipt has no exact integrated source tip.");
    // The ^{commit} suffix makes Git resolve the name to a commit object, so the hash of a tree or
    // blob does not get through.
    auto exact = git::read_git(run.project_path, {"rev-parse", "--verify", *run.merge_sha + "^{commit}"},
                               {.answers = {git::kNoSingleRevision}});
    if (!exact)
        return refuse(fmt::format("Git could not verify the proposed merge SHA: {}", exact.error().message()));
    // Comparing Git's answer with the stored text demands the full hash. A branch name or a
    // shortened hash such as abc1234 would resolve, but Git prints the complete hash and the two
    // differ.
    if (exact->code != 0 || exact->text() != *run.merge_sha)
        return refuse(fmt::format("The proposed merge SHA is not the exact commit object it claims to be: {}",
                                  exact->code != 0 ? std::string(trim(exact->err))
                                                   : std::string("Git did not resolve the exact object")));
    // When the base head is the merge commit itself, the first link holds without asking Git.
    if (live_base_head != *run.merge_sha)
        if (auto ok = prove_git_ancestor(run.project_path, *run.merge_sha, live_base_head,
                                         "merge commit is not an ancestor of the live base head");
            !ok)
            return ok;
    return prove_git_ancestor(run.project_path, *run.integrated_source_tip, *run.merge_sha,
                              "integrated source tip is not an ancestor of the proposed merge commit");
}

Proof<handover::BranchIntegrationProof> prove_live_integration(MergeIntegrationRun const& run) {
    if (!run.integrated_source_tip) return refuse("The receipt has no exact integrated source tip to verify.");
    auto proof = handover::verify_branch_integration_inner(run.project_path, run.source_branch,
                                                           *run.integrated_source_tip, run.base_branch);
    if (!proof)
        return refuse(fmt::format("The exact source/base integration proof failed: {} ({})", proof.error().message,
                                  proof.error().raw));
    // The proof must also name the receipt's own branches and tip, so a positive answer about
    // another source or base is not accepted.
    if (!proof->integrated || proof->source_branch != run.source_branch ||
        proof->source_tip != *run.integrated_source_tip || proof->base_branch != run.base_branch)
        return refuse("The live Git state does not prove the receipt's exact source commit in the expected base branch.");
    return std::move(*proof);
}

// Compares the dispatched receipt with its proposed successor and the live base. Say the saved
// base was A and the source tip is T. If the live base is now B, next must be "resolving" with
// base B and tip T; if it is still A, next must be "integrating" with A and T. In both cases the
// source must not yet be integrated.
Proof<> prove_dispatch_reconciled(MergeIntegrationRun const& previous, MergeIntegrationRun const& next) {
    // The integrated tip takes precedence; the expected source head stands in when none was
    // recorded.
    auto const tip = previous.integrated_source_tip ? previous.integrated_source_tip : previous.expected_source_head;
    if (!tip) return refuse("The dispatched receipt has no exact source tip.");
    auto proof = handover::verify_branch_integration_inner(previous.project_path, previous.source_branch, *tip,
                                                           previous.base_branch);
    if (!proof)
        return refuse(fmt::format("The dispatched Git state could not be reconciled: {} ({})", proof.error().message,
                                  proof.error().raw));
    // Tested before the branch's existence, so an integrated source whose branch is already gone
    // is still reported as integrated and not as unprovable.
    if (proof->integrated)
        return refuse(
            "The dispatched source is now integrated; the receipt must accept that proof instead of clearing dispatch "
            "state.");
    if (!proof->source_branch_exists) return refuse("The dispatched source branch is absent, so retained state cannot be proven.");
    if (proof->base_head != previous.expected_base_head.value_or("")) {
        // An unset expected head in next compares unequal to a value, so a receipt that leaves the
        // live base or the tip out is refused too.
        if (next.phase != "resolving" || next.expected_base_head != proof->base_head || next.expected_source_head != tip)
            return refuse("A moved-base dispatch reconciliation must resume resolution from the exact live base.");
        return {};
    }
    if (next.phase != "integrating" || next.expected_base_head != previous.expected_base_head ||
        next.expected_source_head != tip)
        return refuse("A no-effect dispatch reconciliation must retain the exact saved source/base identity.");
    return {};
}

// Has the signature of ProcessAbsenceProof, so it can be passed as the absent argument of
// prove_session_cleanup_with_process_proof.
Proof<> live_process_absence_proof(std::string const& session_id) {
    auto absent = session::prove_session_process_absent(session_id);
    if (!absent) return refuse(fmt::format("The source process is not positively absent: {}", absent.error()));
    return {};
}

// The fields are compared as stored, without resolving paths, so another spelling of the same
// directory does not match.
bool durable_session_is_runs(PersistedSession const& s, MergeIntegrationRun const& run) {
    return s.project_path == run.project_path && s.isolation == "worktree" && s.worktree_path == run.worktree_path &&
           s.branch == run.source_branch && s.base_tree_sha == run.session_base_tree_sha;
}

// Looks the row up by session id alone and then tests its identity, which lets a missing row and a
// changed row give different refusals.
Proof<> durable_session_matches_run(Database& db, MergeIntegrationRun const& run, bool must_be_closed) {
    auto sessions = list_sessions(db);
    if (!sessions) return refuse(fmt::format("Couldn't verify the durable source session: {}", sessions.error().message()));
    auto found = std::ranges::find_if(*sessions, [&](auto const& s) { return s.id == run.session_id; });
    if (found == sessions->end()) return refuse("The receipt's exact durable source session no longer exists.");
    auto const& s = *found;
    if (!durable_session_is_runs(s, run))
        return refuse("The durable source session no longer matches the exact receipt identity.");
    bool const closed = s.status == "closed";
    if (must_be_closed) {
        // The status word is not enough: closed_at must also be present and hold more than
        // whitespace.
        if (!closed || !s.closed_at || trim(*s.closed_at).empty())
            return refuse("The durable source session is not positively persisted as closed.");
        return {};
    }
    // Here any status other than "closed" counts as open.
    if (closed) return refuse("The source session is already closed, so retained-worktree state cannot be claimed.");
    return {};
}

// Goes from the stored row to the directory, then to the checkout's own branch, and last to Git's
// worktree list. The checkout and the list must both name the source branch, since either could
// have changed without the other.
Proof<std::string> prove_retained_source(Database& db, MergeIntegrationRun const& run) {
    if (auto ok = durable_session_matches_run(db, run, false); !ok) return std::unexpected(ok.error());
    auto exists = path_exists(run.worktree_path);
    if (!exists) return refuse(fmt::format("Couldn't inspect the retained source worktree: {}", exists.error()));
    if (!*exists) return refuse("The exact source worktree is absent; retained cancellation cannot be recorded.");
    auto identity = handover::handover_checkout_identity_blocking(run.worktree_path);
    if (!identity)
        return refuse(fmt::format("Couldn't prove the retained source checkout identity: {} ({})",
                                  identity.error().message, identity.error().raw));
    if (identity->branch != run.source_branch)
        return refuse(fmt::format("The retained checkout is on {}, not the receipt source branch {}.", identity->branch,
                                  run.source_branch));
    auto listed = worktree::list_worktrees_checked(run.project_path);
    if (!listed) return refuse(fmt::format("Couldn't verify the retained Git worktree registry: {}", listed.error()));
    // Holds pointers into *listed, which must stay alive and unchanged while bound is used.
    std::vector<worktree::WorktreeInfo const*> bound;
    for (auto const& w : *listed)
        if (worktree::paths_refer_to_same_directory(w.path, run.worktree_path)) bound.push_back(&w);
    // No match means that Git does not know the worktree, and two matches leave open which one is
    // meant; both are refused.
    if (bound.size() != 1 || bound.front()->branch != run.source_branch)
        return refuse("Git does not register exactly one receipt-bound source worktree/branch.");
    return identity->head_sha;
}

Proof<> prove_exact_clean_retained_source(Database& db, MergeIntegrationRun const& run) {
    if (!run.integrated_source_tip) return refuse("The receipt has no exact integrated source tip.");
    auto head = prove_retained_source(db, run);
    if (!head) return std::unexpected(head.error());
    // Equality is required, not ancestry: a commit made on top of the integrated tip would be work
    // that this receipt does not cover.
    if (*head != *run.integrated_source_tip)
        return refuse(fmt::format(
            "The retained feature branch advanced after integration: live source HEAD {} does not equal the integrated "
            "source tip {}. The newer commit has not been integrated by this receipt.",
            *head, *run.integrated_source_tip));
    // With --untracked-files=all Git lists the files inside new directories one by one, whatever
    // the user's configuration says about untracked files. Ignored files are not listed and so do
    // not count as changes.
    auto status = git::read_git_text(run.worktree_path, {"status", "--porcelain=v1", "--untracked-files=all", "--"});
    if (!status)
        return refuse(fmt::format("Git could not prove that the retained feature worktree is clean: {}",
                                  status.error().message()));
    if (status->empty()) return {};
    std::vector<std::string_view> lines;
    // Splits the output into views of *status. "a\nb\n" gives a and b: the final newline leaves
    // rest empty and ends the loop, while a last line without a newline leaves through the break.
    for (std::string_view rest = *status; !rest.empty();) {
        auto const end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::string shown;
    // Keeps the refusal short: of 15 changes the first 12 are shown, followed by the ellipsis.
    for (std::size_t i = 0; i < lines.size() && i < 12; ++i) shown += (i ? ", " : "") + std::string(lines[i]);
    return refuse(fmt::format(
        "The retained feature worktree changed after integration and still has staged, unstaged, or untracked "
        "changes: {}{}. Those changes have not been checkpointed or integrated by this receipt.",
        shown, lines.size() >= 13 ? ", …" : ""));
}

// Requires the session to be closed in storage, gone from both live maps and without a process
// before it looks at the worktree. These conditions hold for each disposition, including the
// keeping ones.
Proof<> prove_session_cleanup_with_process_proof(AppState& state, MergeIntegrationRun const& run,
                                                 ProcessAbsenceProof const& absent) {
    if (!state.db) return refuse("Couldn't verify the durable source session: the database is unavailable");
    if (auto ok = durable_session_matches_run(*state.db, run, true); !ok) return ok;
    // The temporary from lock() ends with the condition, so the session map is released before the
    // process handles are locked.
    if (state.sessions.lock()->contains(run.session_id))
        return refuse("The source session is still present in the live application session map.");
    if (state.process_handles.lock()->contains(run.session_id))
        return refuse("The source coding-agent process is still live.");
    if (auto ok = absent(run.session_id); !ok) return ok;
    if (is_keeping_disposition(run.cleanup_disposition)) return {};
    auto listed = worktree::list_worktrees_checked(run.project_path);
    if (!listed) return refuse(fmt::format("Couldn't verify the cleaned Git worktree registry: {}", listed.error()));
    // Git can keep a worktree registered after its directory has been deleted, so the list is
    // checked even if the path is gone.
    for (auto const& w : *listed)
        if (worktree::paths_refer_to_same_directory(w.path, run.worktree_path))
            return refuse("Git still registers the exact receipt-bound source worktree.");
    auto exists = path_exists(run.worktree_path);
    if (!exists) return refuse(fmt::format("Couldn't inspect cleaned worktree absence: {}", exists.error()));
    if (!*exists) return {};
    // Leftover files may remain under these two dispositions as long as the directory is no longer
    // the root of a live checkout. If it still is one, control falls through to the final refusal.
    bool const debris = run.cleanup_disposition == "kept_debris" || run.cleanup_disposition == "quarantined";
    if (debris) {
        auto live = worktree::path_is_live_git_checkout_root(run.worktree_path);
        if (!live) return refuse(fmt::format("Couldn't verify the source worktree: {}", live.error()));
        if (!*live) return {};
    }
    return refuse("The source worktree path still exists.");
}

}  // namespace ravel::merge_integration
