// The removal of a private review's snapshot checkout when its reviewer
// session is stopped.
#pragma once

#include <expected>
#include <string>

#include "orchestration/private_review_context.h"

namespace ravel::orchestration_sessions {

/// Removes the review's snapshot worktree (forced removal, then prune).
/// Errors: "Cannot remove review snapshot: {}".
std::expected<void, std::string> cleanup_review_snapshot(PrivateReviewContext const& context);

}  // namespace ravel::orchestration_sessions
