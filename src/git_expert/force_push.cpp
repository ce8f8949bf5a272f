/*
 * Replaces a remote branch with the checked-out local commit in two steps. prepare_force_push
 * refreshes the remote-tracking reference, reads the remote commit and returns both commits in a
 * ForcePushProof; the caller brings that proof back to force_push_with_lease together with the
 * typed text. The second step checks the proof against the repository and the remote again before
 * it pushes. Both steps take the mutation lock first and keep its guard until they return, so
 * their checks and their git commands run under one lock.
 */
#include "git_expert/force_push.h"

#include <fmt/format.h>

#include <limits>

#include "git_expert/mutation_lock.h"
#include "git_expert/network.h"

namespace ravel::git_expert {

// The preparation stores this text and the push builds it again to compare, so both must come from
// here. Remote "origin" and branch "main" give "FORCE PUSH origin/main".
std::string force_confirmation(std::string const& remote_name, std::string const& branch) {
    return fmt::format("FORCE PUSH {}/{}", remote_name, branch);
}

std::vector<std::string> force_push_args(std::string const& remote_name, std::string const& local_sha,
                                         std::string const& remote_ref, std::string const& remote_sha) {
    // With the expected commit spelled out, git compares the remote branch with remote_sha itself
    // and not with the local tracking reference, which a fetch may have moved. The source is a
    // bare commit id, so the destination has to be a full reference name: git can't infer a branch
    // from an id.
    return {"push", "--porcelain", fmt::format("--force-with-lease={}:{}", remote_ref, remote_sha), remote_name,
            fmt::format("{}:{}", local_sha, remote_ref)};
}

Outcome<ForcePushProof> prepare_force_push(Path const& project, std::string const& remote_name,
                                           ExpertRefTarget const& local_branch, RemoteConfigProof const& expected,
                                           WriteAdmission const& admission) {
    auto guard = TRY(lock_mutation(project, admission));
    TRY(verify_remote_proof(project, expected));
    auto snap = TRY(snapshot(project));
    TRY_VOID(require_clean(snap.files, "preparing a force push"));
    TRY_VOID(ensure_no_sequencer(project));
    if (local_branch.kind != ExpertRefKind::LocalBranch)
        return std::unexpected(error(GitErrorKind::InvalidName, "Choose a local branch to force push.",
                                     "force push target was not a local branch"));
    auto const local_sha = TRY(resolve_target(project, local_branch));
    // Both the name and the commit must match, so a branch that isn't checked out is refused, and
    // so is one that moved between the scan and resolve_target.
    if (snap.branch != local_branch.name || snap.head_sha != local_sha)
        return std::unexpected(error(GitErrorKind::StalePreview,
                                     "Check out the reviewed local branch before preparing its force push.",
                                     "force push is limited to the current exact HEAD"));
    TRY(require_existing_remote(project, remote_name));
    auto const remote_ref = "refs/heads/" + local_branch.name;
    auto const tracking_ref = fmt::format("refs/remotes/{}/{}", remote_name, local_branch.name);
    TRY_VOID(validate_ref_name(project, remote_ref, "remote branch"));
    TRY_VOID(validate_ref_name(project, tracking_ref, "remote-tracking branch"));

    // The leading "+" lets the tracking reference follow a remote branch whose history was
    // rewritten. For "topic" on "origin" the refspec is
    // "+refs/heads/topic:refs/remotes/origin/topic". Tags and FETCH_HEAD stay untouched. A branch
    // missing on the remote makes the fetch fail, so only an existing branch can be prepared.
    auto fetched = run_network(project, {"fetch", "--no-tags", "--no-write-fetch-head", remote_name,
                                         "+" + remote_ref + ":" + tracking_ref});
    if (!fetched.success)
        return std::unexpected(network_error(
            fmt::format("Couldn't refresh '{}/{}' before preparing the force push.", remote_name, local_branch.name),
            redact_text(fetched.stderr_text)));
    auto const remote_sha = TRY(ls_remote_branch(project, remote_name, remote_ref));
    // The fetch and this listing ask the remote separately. If the branch moved in between, the
    // ids differ, and the lease would pin a commit other than the one just fetched.
    if (TRY(ref_object(project, tracking_ref)) != remote_sha) return std::unexpected(stale_error("remote-tracking branch"));

    // The network calls take time, so configuration, state and branch are compared once more with
    // what the caller reviewed. Only after this may the fresh values go into the proof.
    auto fresh = TRY(remote_list_consistent(project));
    if (fresh.proof.config_sha256 != expected.config_sha256 || !(fresh.proof.state == expected.state) ||
        fresh.proof.branch != expected.branch)
        return std::unexpected(stale_error("force-push preparation"));

    ForcePushProof proof;
    // Stored so that the push can notice when the remote's default branch has changed since the
    // review.
    proof.protected_branch = TRY(is_remote_default_branch(project, local_branch.name));
    proof.prepared_at = now_millis();
    proof.required_confirmation = force_confirmation(remote_name, local_branch.name);
    proof.state = fresh.proof.state;
    proof.config_sha256 = fresh.proof.config_sha256;
    proof.remote_name = remote_name;
    proof.branch = local_branch.name;
    proof.local_sha = local_sha;
    proof.remote_ref = remote_ref;
    proof.remote_sha = remote_sha;
    return proof;
}

namespace {

// Whether prepared_at lies within the lease window around now; the
// arithmetic saturates instead of overflowing.
bool within_lease(std::int64_t prepared_at, std::int64_t now) {
    // With now at 1000000, a preparation time up to 1005000 is accepted as clock skew. 880000 has
    // an age of exactly 120000 and still passes; 879999 is too old. Near the largest value the sum
    // is capped, because signed overflow is undefined.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t const latest = now > kMax - kLeaseFutureSkewMs ? kMax : now + kLeaseFutureSkewMs;
    if (prepared_at > latest) return false;
    // prepared_at is at most latest here, so only a negative preparation time
    // can push the age past the largest value.
    std::int64_t const age = prepared_at < 0 && now > kMax + prepared_at ? kMax : now - prepared_at;
    return age <= kLeaseWindowMs;
}

}  // namespace

Outcome<ForcePushResult> force_push_with_lease(Path const& project, ForcePushProof const& proof,
                                               std::string const& typed_confirmation, WriteAdmission const& admission,
                                               MillisClock const& clock) {
    auto guard = TRY(lock_mutation(project, admission));
    // Read after the lock is taken, so time spent obtaining it counts against the lease.
    std::int64_t const now = clock ? clock() : now_millis();
    if (!within_lease(proof.prepared_at, now)) return std::unexpected(stale_error("force-push lease"));
    TRY_VOID(validate_remote_name(project, proof.remote_name));
    // The ids come back from the caller and are about to become git arguments, so their form is
    // checked first.
    for (auto const* id : {&proof.local_sha, &proof.remote_sha})
        if (!is_commit_id_text(*id))
            return std::unexpected(error(GitErrorKind::InvalidName, "The selected commit id is invalid.", *id));
    auto const branch_ref = "refs/heads/" + proof.branch;
    TRY_VOID(validate_ref_name(project, branch_ref, "local branch"));
    // The remote branch must bear the local branch's name: "main" can only be pushed to
    // "refs/heads/main".
    if (proof.remote_ref != branch_ref) return std::unexpected(stale_error("force-push target"));

    auto snap = TRY(verify_state(project, proof.state));
    TRY_VOID(require_clean(snap.files, "force pushing"));
    TRY_VOID(ensure_no_sequencer(project));
    if (snap.branch != proof.branch || snap.head_sha != proof.local_sha)
        return std::unexpected(stale_error("force-push source branch"));
    // Reads the branch reference directly, after the scan, so a commit made since then is noticed
    // as well.
    if (TRY(ref_object(project, branch_ref)) != proof.local_sha) return std::unexpected(stale_error("force-push source branch"));
    if (TRY(local_config_sha(project)) != proof.config_sha256)
        return std::unexpected(stale_error("remote configuration"));
    TRY(require_existing_remote(project, proof.remote_name));

    // Protection and text are worked out anew. If either differs from the proof, the user
    // confirmed something else, and the answer is a stale error even when the typed text would
    // fit.
    bool const protected_now = TRY(is_remote_default_branch(project, proof.branch));
    auto const confirmation = force_confirmation(proof.remote_name, proof.branch);
    if (protected_now != proof.protected_branch || confirmation != proof.required_confirmation)
        return std::unexpected(stale_error("protected-branch status and confirmation"));
    // The comparison is exact, so case and spaces count. The error kind tells the caller whether
    // the refused branch is a protected one.
    if (typed_confirmation != confirmation)
        return std::unexpected(error(protected_now ? GitErrorKind::ProtectedBranch : GitErrorKind::InvalidName,
                                     fmt::format("Type '{}' exactly to confirm the force push.", confirmation),
                                     "force-push confirmation did not match"));

    // Gives a clear message when the remote has already moved. A move between this read and the
    // push is caught by the lease in the push arguments.
    auto const before = TRY(ls_remote_branch(project, proof.remote_name, proof.remote_ref));
    if (before != proof.remote_sha)
        return std::unexpected(error(GitErrorKind::NonFastForward,
                                     "The remote branch moved after the lease was prepared. Refresh and review the "
                                     "new remote commit before trying again.",
                                     fmt::format("expected {}, found {}", proof.remote_sha, before)));

    // The reviewed commit itself is pushed: a commit made on the branch since
    // the checks above stays local.
    auto pushed =
        run_network(project, force_push_args(proof.remote_name, proof.local_sha, proof.remote_ref, proof.remote_sha));
    if (!pushed.success)
        return std::unexpected(network_error(fmt::format("Couldn't update '{}/{}' with the reviewed force-with-lease.",
                                                         proof.remote_name, proof.branch),
                                             redact_text(pushed.stderr_text)));

    // From here on the push has already succeeded, so an error from this read, the comparison or
    // the scan below doesn't mean that the remote is unchanged.
    auto const after = TRY(ls_remote_branch(project, proof.remote_name, proof.remote_ref));
    if (after != proof.local_sha)
        return std::unexpected(
            error(GitErrorKind::StalePreview,
                  "Git reported a successful push, but the remote branch does not point to the reviewed local commit.",
                  fmt::format("expected {}, found {}", proof.local_sha, after)));
    auto fresh = TRY(snapshot(project));
    return ForcePushResult{fmt::format("Updated '{}/{}' with force-with-lease.", proof.remote_name, proof.branch),
                           proof.remote_name,
                           proof.branch,
                           proof.local_sha,
                           proof.remote_sha,
                           std::move(fresh.proof)};
}

}  // namespace ravel::git_expert
