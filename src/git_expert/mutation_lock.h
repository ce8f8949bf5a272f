// The lock every panel write holds for its whole length, and its admission.
//
// Every write of the panel holds it for its whole length, network included,
// and asks the supervised-integration guard for its repository once it holds
// it (supervised_admission.h).
#pragma once

#include "git/repository_locks.h"
#include "git_expert/expert_frame.h"

namespace ravel::git_expert {

/// The mutation lock (lifecycle lock, then the repository's write mutex),
/// then the admission for project; a refusal releases the lock again.
Outcome<git::RepositoryMutationGuard> lock_mutation(Path const& project, WriteAdmission const& admission);

}  // namespace ravel::git_expert
