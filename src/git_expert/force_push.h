// The preparation of a force push of the current branch: it pins the local
// commit, the commit the remote branch points at (the lease), the repository
// and configuration proof, the protection of the branch and the confirmation
// text the user must type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "git_expert/remotes.h"

namespace ravel::git_expert {

/// Everything a force push with lease relies on, as prepared.
struct ForcePushProof {
    std::int64_t prepared_at = 0;  ///< milliseconds since the Unix epoch
    GitStateProof state;
    std::string config_sha256;
    std::string remote_name;
    std::string branch;
    std::string local_sha;
    std::string remote_ref;  ///< "refs/heads/{branch}"
    std::string remote_sha;  ///< the lease
    bool protected_branch = false;
    std::string required_confirmation;
};

/// "FORCE PUSH {remote}/{branch}".
std::string force_confirmation(std::string const& remote_name, std::string const& branch);
/// The arguments of a push of branch to remote_ref with a lease on remote_sha.
std::vector<std::string> force_push_args(std::string const& remote_name, std::string const& branch,
                                         std::string const& remote_ref, std::string const& remote_sha);

/// Prepares a force push of the reviewed, checked-out local branch.
Outcome<ForcePushProof> prepare_force_push(Path const& project, std::string const& remote_name,
                                           ExpertRefTarget const& local_branch, RemoteConfigProof const& expected,
                                           WriteAdmission const& admission);

}  // namespace ravel::git_expert

namespace ravel::json {

template <>
struct RecordSpec<git_expert::ForcePushProof> {
    static constexpr std::string_view name = "ForcePushProof";
    static constexpr FieldSpec fields[] = {
        required<&git_expert::ForcePushProof::prepared_at>("preparedAt"),
        required<&git_expert::ForcePushProof::state>("state"),
        required<&git_expert::ForcePushProof::config_sha256>("configSha256"),
        required<&git_expert::ForcePushProof::remote_name>("remoteName"),
        required<&git_expert::ForcePushProof::branch>("branch"),
        required<&git_expert::ForcePushProof::local_sha>("localSha"),
        required<&git_expert::ForcePushProof::remote_ref>("remoteRef"),
        required<&git_expert::ForcePushProof::remote_sha>("remoteSha"),
        required<&git_expert::ForcePushProof::protected_branch>("protectedBranch"),
        required<&git_expert::ForcePushProof::required_confirmation>("requiredConfirmation"),
    };
};

}  // namespace ravel::json
