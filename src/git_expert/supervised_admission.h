// The admission every panel write asks: the supervised-integration guard for
// the repository the write would change.
#pragma once

#include "git_expert/expert_frame.h"

namespace ravel {
class AppState;
}

namespace ravel::git_expert {

/// Refuses a write to a repository, checkout or path an active supervised
/// integration receipt owns (only while supervised integration is on).
WriteAdmission supervised_admission(AppState& state);

}  // namespace ravel::git_expert
