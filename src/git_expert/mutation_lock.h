// The lock every panel write holds for its whole length, and its admission.
#pragma once

#include "git/repository_locks.h"
#include "git_expert/expert_frame.h"

namespace ravel::git_expert {

/// The mutation lock (lifecycle lock, then the repository's write mutex),
/// then the admission for project; a refusal releases the lock again.
Outcome<git::RepositoryMutationGuard> lock_mutation(Path const& project, WriteAdmission const& admission);

}  // namespace ravel::git_expert
