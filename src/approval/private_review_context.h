// The private-review context of a session: the frozen snapshot an
// orchestration review gate lets its reviewer read, and where the approval
// server and the ACP permission bridge look it up.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runtime/handoff_mutex.h"

namespace ravel {

/// The three commit ids of a private review, as full hexadecimal names.
struct PrivateReviewGitScope {
    std::string source_commit;      ///< checked out in the snapshot; the only one "HEAD" names
    std::string target_commit;
    std::string merge_base_commit;
};

/// What a review gate registered for its reviewer session.
struct PrivateReviewContext {
    std::string snapshot_root;  ///< the detached checkout of the source commit
    PrivateReviewGitScope scope;
    std::string owner;          ///< the review's owner (run, step and attempt)
    std::string repository;     ///< the project checkout the snapshot worktree belongs to
    std::string capability;     ///< the review's event lease, handed back to release_exact
    std::shared_ptr<HandoffMutex> teardown_lock;  ///< the review's own teardown lock
};

/// Where review gates keep the private-review context of their sessions. The
/// review-gate runtime registers one as a managed state of the shell; without
/// one no session is a private review.
class PrivateReviewContextSource {
public:
    virtual ~PrivateReviewContextSource() = default;
    /// A copy of the context registered for the session; none when the
    /// session is no private review; an error text ("Review event registry is
    /// unavailable") when it cannot be told. The entry stays registered.
    virtual std::expected<std::optional<PrivateReviewContext>, std::string> cleanup_context(
        std::string const& session_id) = 0;
    /// Removes the session's registration only when it holds exactly this
    /// capability; whether it did. The default cannot tell and refuses.
    virtual std::expected<bool, std::string> release_exact(std::string const& session_id,
                                                           std::string const& capability);
};

}  // namespace ravel
