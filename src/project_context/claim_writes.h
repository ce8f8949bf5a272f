// How claims reach a project store: every write goes through one conflict
// resolution against the stored claims it could contradict; a provider
// result is written as a snapshot or by upserts and yields its source
// status. Also the per-workspace queue of agent observations waiting for
// the next AI enrichment pass, and the settlement of its token reservation.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "project_context/model.h"
#include "project_context/status_records.h"

namespace ravel::project_context {

namespace storage {
class PcDatabase;
}

/// The claims to write for the incoming ones: those free of conflict, those
/// in a conflict, then each superseded stored claim marked invalidated.
std::vector<Claim> resolve_claim_writes(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                                        std::vector<Claim> const& incoming);

/// Resolves and upserts the claims (a write error is dropped); how many
/// claims the resolution gave.
std::size_t merge_claims(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                         std::vector<Claim> const& incoming);

/// What writing one provider result left.
struct AbsorbedResult {
    std::vector<Claim> written;  ///< the result's own resolved, live claims; empty when the write failed
    SourceStatus source;         ///< the provider's status as of this run
    bool usable = false;         ///< the result had at least one candidate
};

/// Writes one provider result: a complete (or unsupported) generic result
/// replaces the generic snapshot in one step, anything else is upserted.
AbsorbedResult write_provider_result(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                                     ProviderResult const& result);

/// Sets the coverage flag of a provider when its run was usable; flags are
/// never cleared.
void mark_coverage(CoverageStatus& coverage, std::string_view provider_id, bool usable);

/// Tokens of one enrichment call as settled against its reservation.
struct TokenSettlement {
    std::uint32_t used = 0;
    std::uint32_t refund = 0;
};

/// Nothing used when the model was not called; the reported usage capped at
/// the reservation; the whole reservation when usage was not reported.
TokenSettlement settle_ai_tokens(std::uint32_t reserved, bool provider_called, bool tokens_reported,
                                 std::uint32_t tokens_reported_used);

/// Agent observations per workspace waiting for the next enrichment pass:
/// at most 64 workspaces (the smallest key goes first), 64 claims each
/// (the oldest go first), one claim per id.
class PendingObservations {
public:
    static constexpr std::size_t kMaxWorkspaces = 64;
    static constexpr std::size_t kMaxClaims = 64;
    static constexpr std::size_t kBatch = 12;

    /// Queues the live agent observations with an id not queued yet under
    /// the trimmed key; how many were queued.
    std::size_t note(std::string_view workspace_key, std::vector<Claim> const& claims);
    /// Copies of the first twelve claims of the key's queue, oldest first.
    std::vector<Claim> pending(std::string const& workspace_key) const;
    /// Removes the claims with these ids; an emptied queue goes with its key.
    void acknowledge(std::string const& workspace_key, std::set<std::string> const& ids);
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Claim>> queues_;
};

}  // namespace ravel::project_context
