// The preparation of a force push of the current branch: it pins the local
// commit, the commit the remote branch points at (the lease), the repository
// and configuration proof, the protection of the branch and the confirmation
// text the user must type.
//
// The prepared proof is usable for two minutes on a clock a test may set
// (kLeaseWindowMs), the push needs the typed confirmation, and the remote is
// asked before and after.
#pragma once

#include <cstdint>
#include <functional>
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

/// The answer of a force push with lease.
struct ForcePushResult {
    std::string message;
    std::string remote_name;
    std::string branch;
    std::string pushed_sha;
    std::string previous_remote_sha;
    GitStateProof proof;
};

/// The wall clock in milliseconds since the Unix epoch (now_millis unless a
/// test sets another).
using MillisClock = std::function<std::int64_t()>;

/// How long a prepared proof stays usable, and how far ahead of the clock
/// its preparation time may lie.
inline constexpr std::int64_t kLeaseWindowMs = 120000;
inline constexpr std::int64_t kLeaseFutureSkewMs = 5000;

/// "FORCE PUSH {remote}/{branch}".
std::string force_confirmation(std::string const& remote_name, std::string const& branch);
/// The arguments of a push of the commit local_sha to remote_ref with a lease
/// on remote_sha.
std::vector<std::string> force_push_args(std::string const& remote_name, std::string const& local_sha,
                                         std::string const& remote_ref, std::string const& remote_sha);

/// Prepares a force push of the reviewed, checked-out local branch.
Outcome<ForcePushProof> prepare_force_push(Path const& project, std::string const& remote_name,
                                           ExpertRefTarget const& local_branch, RemoteConfigProof const& expected,
                                           WriteAdmission const& admission);

/// Pushes the proof's local commit over the remote branch with a lease on the
/// reviewed remote commit, after proving every fact of the proof again and
/// checking the typed confirmation; the remote is asked afterwards.
Outcome<ForcePushResult> force_push_with_lease(Path const& project, ForcePushProof const& proof,
                                               std::string const& typed_confirmation, WriteAdmission const& admission,
                                               MillisClock const& clock = {});

}  // namespace ravel::git_expert

namespace ravel::json {

template <>
struct RecordSpec<git_expert::ForcePushResult> {
    static constexpr std::string_view name = "ForcePushResult";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::ForcePushResult::message>("message"),
        required<&git_expert::ForcePushResult::remote_name>("remoteName"),
        required<&git_expert::ForcePushResult::branch>("branch"),
        required<&git_expert::ForcePushResult::pushed_sha>("pushedSha"),
        required<&git_expert::ForcePushResult::previous_remote_sha>("previousRemoteSha"),
        required<&git_expert::ForcePushResult::proof>("proof"),
    };
};

template <>
struct RecordSpec<git_expert::ForcePushProof> {
    static constexpr std::string_view name = "ForcePushProof";
    static constexpr bool allow_array = false;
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
