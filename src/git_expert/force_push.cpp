#include "git_expert/force_push.h"

#include <fmt/format.h>

#include "git/git_runner.h"
#include "git_expert/mutation_lock.h"
#include "git_expert/network.h"
#include "git_write/branch_references.h"

namespace ravel::git_expert {

std::string force_confirmation(std::string const& remote_name, std::string const& branch) {
    return fmt::format("FORCE PUSH {}/{}", remote_name, branch);
}

std::vector<std::string> force_push_args(std::string const& remote_name, std::string const& branch,
                                         std::string const& remote_ref, std::string const& remote_sha) {
    return {"push", "--porcelain", fmt::format("--force-with-lease={}:{}", remote_ref, remote_sha), remote_name,
            fmt::format("refs/heads/{}:{}", branch, remote_ref)};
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
    if (snap.branch != local_branch.name || snap.head_sha != local_sha)
        return std::unexpected(error(GitErrorKind::StalePreview,
                                     "Check out the reviewed local branch before preparing its force push.",
                                     "force push is limited to the current exact HEAD"));
    TRY(require_existing_remote(project, remote_name));
    auto const remote_ref = "refs/heads/" + local_branch.name;
    auto const tracking_ref = fmt::format("refs/remotes/{}/{}", remote_name, local_branch.name);
    TRY_VOID(validate_ref_name(project, remote_ref, "remote branch"));
    TRY_VOID(validate_ref_name(project, tracking_ref, "remote-tracking branch"));

    auto fetched = run_network(project, {"fetch", "--no-tags", "--no-write-fetch-head", remote_name,
                                         "+" + remote_ref + ":" + tracking_ref});
    if (!fetched.success)
        return std::unexpected(network_error(
            fmt::format("Couldn't refresh '{}/{}' before preparing the force push.", remote_name, local_branch.name),
            redact_text(fetched.stderr_text)));
    auto const remote_sha = TRY(ls_remote_branch(project, remote_name, remote_ref));
    if (git::run_git(project, {"rev-parse", "--verify", tracking_ref}) != remote_sha)
        return std::unexpected(stale_error("remote-tracking branch"));

    auto fresh = TRY(remote_list_consistent(project));
    if (fresh.proof.config_sha256 != expected.config_sha256 || !(fresh.proof.state == expected.state) ||
        fresh.proof.branch != expected.branch)
        return std::unexpected(stale_error("force-push preparation"));

    ForcePushProof proof;
    proof.protected_branch = git_write::is_remote_default_branch(project, local_branch.name);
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

}  // namespace ravel::git_expert
