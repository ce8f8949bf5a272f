/*
 * Keeps one-time preview capabilities under random tokens and decides who may execute a recovery.
 * A preview stores a capability, an execution claims it by token and gets a lease, and a cancel
 * revokes the capabilities and leaves a mark. One mutex guards all of this, and expired entries go
 * when a later call purges them. A lease shares ownership of the state, so it can still retire
 * itself after the registry is gone. Since a cancel leaves a leased recovery alone and a claim
 * refuses a marked one, a mark and a lease for one id do not coexist.
 */
#include "disk_cleanup/preview_registry.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>


#include "core/random.h"
#include "core/text.h"
#include "core/uuid_text.h"

namespace ravel::disk_cleanup {

namespace detail {

struct PreviewRegistryState {
    struct Held {
        CleanupPreviewCapability capability;
        std::uint64_t sequence = 0;  ///< issue order among equal instants
    };
    std::mutex mutex;
    std::unordered_map<std::string, Held> capabilities;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> cancellations;
    std::unordered_set<std::string> active_leases;
    std::uint64_t next_sequence = 0;
};

}  // namespace detail

namespace {

using Instant = std::chrono::steady_clock::time_point;
using State = detail::PreviewRegistryState;

constexpr std::string_view kCancelled = "cleanupCancelled: this low-disk recovery lease was cancelled";
constexpr std::string_view kInProgress = "cleanupInProgress: this low-disk recovery lease is already executing";

// An entry aged exactly 600 s is kept and one a tick older goes; a time at or after now counts as
// fresh.
bool outlived(Instant since, Instant now) { return now > since && now - since > kCleanupPreviewLifetime; }

void purge_capabilities(State& s, Instant now) {
    std::erase_if(s.capabilities, [&](auto const& entry) { return outlived(entry.second.capability.issued_at, now); });
}

void purge_cancellations(State& s, Instant now) {
    std::erase_if(s.cancellations, [&](auto const& entry) { return outlived(entry.second, now); });
}

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

// A moved-from lease has a null state_ and returns before locking. The claim relies on this: it
// moves the lease into its result while holding the mutex, so locking here for the emptied source
// would deadlock.
CleanupExecutionLease::~CleanupExecutionLease() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->active_leases.erase(debug_session_id_);
}

CleanupPreviewRegistry::CleanupPreviewRegistry(Clock clock)
    : clock_(std::move(clock)), state_(std::make_shared<State>()) {}

std::expected<std::string, std::string> CleanupPreviewRegistry::store_cleanup_preview_capability(
    CleanupPreviewCapability capability) {
    std::string token = uuid_v4();
    Instant now = clock_();
    std::lock_guard lock(state_->mutex);
    purge_capabilities(*state_, now);
    purge_cancellations(*state_, now);
    // A reference into capability, so the move further down must come after the last use of id.
    std::string const& id = capability.debug_session_id;
    if (state_->cancellations.contains(id)) return refuse(kCancelled);
    if (state_->active_leases.contains(id)) return refuse(kInProgress);
    // Only the latest preview of a recovery can be executed.
    std::erase_if(state_->capabilities, [&](auto const& entry) { return entry.second.capability.debug_session_id == id; });
    // Makes room before inserting: with 128 held, one is evicted and the new one brings the count
    // back to 128. Equal issue times are settled by the lower sequence.
    while (state_->capabilities.size() >= kCleanupPreviewCapacity) {
        auto earliest = state_->capabilities.begin();
        for (auto it = state_->capabilities.begin(); it != state_->capabilities.end(); ++it) {
            auto const& a = it->second;
            auto const& b = earliest->second;
            if (a.capability.issued_at < b.capability.issued_at ||
                (a.capability.issued_at == b.capability.issued_at && a.sequence < b.sequence))
                earliest = it;
        }
        state_->capabilities.erase(earliest);
    }
    state_->capabilities.emplace(token, State::Held{std::move(capability), state_->next_sequence++});
    return token;
}

std::expected<ClaimedCleanupPreview, std::string> CleanupPreviewRegistry::claim_cleanup_preview_capability(
    std::string_view token) {
    std::string_view trimmed = trim(token);
    if (!canonical_uuid(trimmed)) return refuse("previewToken must be a valid cleanup preview token");
    Instant now = clock_();
    std::lock_guard lock(state_->mutex);
    purge_capabilities(*state_, now);
    purge_cancellations(*state_, now);
    // Another textual form of the same UUID is not the token.
    auto found = state_->capabilities.find(std::string(trimmed));
    if (found == state_->capabilities.end())
        return refuse("The cleanup preview expired or was already used; preview again");
    // Taken out before the checks below, so a refusal for a cancelled or executing recovery uses
    // up the token as well.
    CleanupPreviewCapability capability = std::move(found->second.capability);
    state_->capabilities.erase(found);
    std::string id = capability.debug_session_id;
    if (state_->cancellations.contains(id)) return refuse(kCancelled);
    // The insert tests for and takes the lease in one step; the lease object built next removes it
    // again.
    if (!state_->active_leases.insert(id).second) return refuse(kInProgress);
    return ClaimedCleanupPreview{std::move(capability), CleanupExecutionLease(state_, std::move(id))};
}

std::expected<void, std::string> CleanupPreviewRegistry::ensure_cleanup_recovery_lease_active(
    std::string_view debug_session_id) {
    Instant now = clock_();
    std::lock_guard lock(state_->mutex);
    purge_cancellations(*state_, now);
    if (state_->cancellations.contains(std::string(debug_session_id))) return refuse(kCancelled);
    return {};
}

std::expected<SessionDiskCleanupCancelResult, std::string> CleanupPreviewRegistry::cancel_session_disk_recovery(
    std::string_view id) {
    auto canonical = validate_debug_session_id(id);
    if (!canonical) return std::unexpected(canonical.error());
    Instant now = clock_();
    std::lock_guard lock(state_->mutex);
    purge_cancellations(*state_, now);
    if (state_->active_leases.contains(*canonical)) return SessionDiskCleanupCancelResult{*canonical, 0, false};
    // Expired capabilities not purged yet count too.
    auto revoked = std::erase_if(state_->capabilities,
                                 [&](auto const& entry) { return entry.second.capability.debug_session_id == *canonical; });
    // A repeated cancel renews the mark: cancelled at 0 s and again at 500 s, it lasts through
    // 1100 s.
    state_->cancellations[*canonical] = now;
    return SessionDiskCleanupCancelResult{*canonical, static_cast<std::uint64_t>(revoked), true};
}

std::size_t CleanupPreviewRegistry::capability_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->capabilities.size();
}

}  // namespace ravel::disk_cleanup
