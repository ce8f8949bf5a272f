// The one-time capabilities that cleanup previews issue and executions
// claim, the cancellation marks of low-disk recoveries, and the execution
// leases that keep two executions of one recovery apart. In memory only: a
// restart loses them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "disk_cleanup/recovery_identity.h"
#include "worktree/disk_headroom.h"

namespace ravel::disk_cleanup {

/// Lifetime of a capability and of a cancellation mark (kept at exactly it).
inline constexpr std::chrono::seconds kCleanupPreviewLifetime{600};
/// Capabilities held at most; the earliest issued go first.
inline constexpr std::size_t kCleanupPreviewCapacity = 128;

/// What a preview showed of one offered checkout.
struct CleanupCandidateIdentity {
    std::string project_path;
    std::string worktree_path;
    std::string branch;
    bool operator==(CleanupCandidateIdentity const&) const = default;
};

/// What one preview allowed.
struct CleanupPreviewCapability {
    std::string debug_session_id;
    std::string project_path;
    std::string isolation;
    std::string destination_path;
    std::optional<std::string> support_session_id;
    std::optional<worktree::ValidatedReattachDiskTarget> reattach_target;
    std::chrono::steady_clock::time_point issued_at;
    SessionIdSet protected_session_ids;
    std::map<std::string, CleanupCandidateIdentity> candidate_identities;
    std::uint64_t required_bytes = 0;
};

/// The answer of a cancel.
struct SessionDiskCleanupCancelResult {
    std::string debug_session_id;
    std::uint64_t revoked_capabilities = 0;
    bool cancelled = false;
};

namespace detail {
struct PreviewRegistryState;
}

/// Proof that one execution holds a recovery; dropping it retires the lease.
class CleanupExecutionLease {
public:
    CleanupExecutionLease(CleanupExecutionLease&&) noexcept = default;
    CleanupExecutionLease& operator=(CleanupExecutionLease&&) = delete;
    ~CleanupExecutionLease();
    std::string const& debug_session_id() const { return debug_session_id_; }

private:
    friend class CleanupPreviewRegistry;
    CleanupExecutionLease(std::shared_ptr<detail::PreviewRegistryState> state, std::string id)
        : state_(std::move(state)), debug_session_id_(std::move(id)) {}
    std::shared_ptr<detail::PreviewRegistryState> state_;
    std::string debug_session_id_;
};

/// A claimed capability with the lease that holds its recovery.
struct ClaimedCleanupPreview {
    CleanupPreviewCapability capability;
    CleanupExecutionLease lease;
};

/// The process's preview capabilities, cancellation marks and leases (a
/// managed state), behind one short-term lock.
class CleanupPreviewRegistry {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    /// clock: the monotonic clock (settable by tests).
    explicit CleanupPreviewRegistry(Clock clock = [] { return std::chrono::steady_clock::now(); });

    std::chrono::steady_clock::time_point now() const { return clock_(); }

    /// Stores the capability under a new random token, dropping older
    /// previews of its recovery; refused while the recovery is cancelled
    /// ("cleanupCancelled: ...") or executing ("cleanupInProgress: ...").
    std::expected<std::string, std::string> store_cleanup_preview_capability(CleanupPreviewCapability capability);
    /// Takes the capability out (used up whatever follows) and leases its
    /// recovery.
    std::expected<ClaimedCleanupPreview, std::string> claim_cleanup_preview_capability(std::string_view token);
    /// Refuses while the recovery of the canonical id is cancelled.
    std::expected<void, std::string> ensure_cleanup_recovery_lease_active(std::string_view debug_session_id);
    /// Revokes the recovery's capabilities and marks it cancelled, unless an
    /// execution of it runs (then nothing changes and cancelled is false).
    std::expected<SessionDiskCleanupCancelResult, std::string> cancel_session_disk_recovery(std::string_view id);

    /// The number of capabilities held (for tests and diagnostics).
    std::size_t capability_count() const;

private:
    Clock clock_;
    std::shared_ptr<detail::PreviewRegistryState> state_;
};

}  // namespace ravel::disk_cleanup
