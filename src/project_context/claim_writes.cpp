/*
 * Reads the stored claims related to incoming ones, lets conflicts::resolve weigh the two sets,
 * and writes the outcome to the PcDatabase. merge_claims and write_provider_result both go through
 * resolve_claim_writes, which itself only reads; the callers do the writing. Apart from the
 * database stand the token settlement and a mutex-guarded queue of agent observations. There, note
 * adds claims and pending hands out copies without removing them, so a batch comes back until
 * acknowledge names its ids, or until a limit or clear drops it.
 */
#include "project_context/claim_writes.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_map>

#include "core/text.h"
#include "core/time_format.h"
#include "project_context/evidence/conflicts.h"
#include "project_context/storage/database.h"

namespace ravel::project_context {

namespace {

constexpr std::uint64_t kRelatedLimit = 256;

// Sorting must come first, since std::unique drops only neighbouring equals. write_provider_result
// also relies on the sorted order for its binary search.
void sort_unique(std::vector<std::string>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

bool is_live(ClaimStatus status) { return status == ClaimStatus::Verified || status == ClaimStatus::Provisional; }

}  // namespace

std::vector<Claim> resolve_claim_writes(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                                        std::vector<Claim> const& incoming) {
    if (incoming.empty()) return {};
    std::vector<std::string> paths;
    std::vector<std::string> symbols;
    bool unscoped = false;
    for (auto const& claim : incoming) {
        paths.insert(paths.end(), claim.scope.paths.begin(), claim.scope.paths.end());
        symbols.insert(symbols.end(), claim.scope.symbols.begin(), claim.scope.symbols.end());
        // A claim without paths and symbols cannot be found through either list column, so a
        // single one adds the project-wide lookup below.
        if (claim.scope.paths.empty() && claim.scope.symbols.empty()) unscoped = true;
    }
    sort_unique(paths);
    sort_unique(symbols);
    auto const& pk = descriptor.project_key;
    auto const& wk = descriptor.workspace_key;
    std::vector<Claim> stored;
    auto append = [&](std::vector<Claim> more) {
        stored.insert(stored.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    if (!paths.empty()) append(db.claims_by_list_column(storage::ListColumn::Paths, pk, wk, paths, kRelatedLimit));
    if (!symbols.empty())
        append(db.claims_by_list_column(storage::ListColumn::Symbols, pk, wk, symbols, kRelatedLimit));
    if (unscoped) append(db.claims_for_project(pk, wk, kRelatedLimit));
    // One stored claim can come back from several lookups. Sorting by id puts its copies side by
    // side so that the erase leaves one, and the conflict resolution sees each stored id once.
    std::stable_sort(stored.begin(), stored.end(), [](Claim const& a, Claim const& b) { return a.id < b.id; });
    stored.erase(std::unique(stored.begin(), stored.end(), [](Claim const& a, Claim const& b) { return a.id == b.id; }),
                 stored.end());

    auto resolution = conflicts::resolve(stored, incoming);
    std::vector<Claim> result = std::move(resolution.current);
    result.insert(result.end(), std::make_move_iterator(resolution.conflicted.begin()),
                  std::make_move_iterator(resolution.conflicted.end()));
    // The keys are views of the ids in stored and the values point at its elements, so stored must
    // not be changed while this map is in use.
    std::unordered_map<std::string_view, Claim const*> by_id;
    for (auto const& claim : stored) by_id.emplace(claim.id, &claim);
    for (auto const& id : resolution.superseded) {
        auto found = by_id.find(id);
        if (found == by_id.end()) continue;
        // The stored claim is copied whole and only its status changes, so the write retires it
        // under its own id instead of deleting it.
        Claim retired = *found->second;
        retired.status = ClaimStatus::Invalidated;
        result.push_back(std::move(retired));
    }
    return result;
}

std::size_t merge_claims(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                         std::vector<Claim> const& incoming) {
    auto resolved = resolve_claim_writes(db, descriptor, incoming);
    if (!resolved.empty()) (void)db.upsert_claims(resolved);  // a failed write leaves the store as it was
    return resolved.size();
}

AbsorbedResult write_provider_result(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                                     ProviderResult const& result) {
    std::vector<Claim> claims;
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    for (auto const& candidate : result.candidates) {
        claims.insert(claims.end(), candidate.claims.begin(), candidate.claims.end());
        nodes.insert(nodes.end(), candidate.nodes.begin(), candidate.nodes.end());
        edges.insert(edges.end(), candidate.edges.begin(), candidate.edges.end());
    }
    std::vector<std::string> ids;
    ids.reserve(claims.size());
    for (auto const& claim : claims) ids.push_back(claim.id);
    sort_unique(ids);

    auto resolved = resolve_claim_writes(db, descriptor, claims);
    std::vector<Claim> own;
    // The resolved list can also hold stored claims that the resolution brought in or retired.
    // Only live ones whose id came with this result count as its own.
    for (auto const& claim : resolved)
        if (is_live(claim.status) && std::binary_search(ids.begin(), ids.end(), claim.id)) own.push_back(claim);

    bool written = false;
    // A generic run that ended in another way takes the upsert branch, which leaves stored rows it
    // did not mention in place.
    bool const snapshot = result.provider_id == "generic" && (result.completion == CompletionState::Complete ||
                                                             result.completion == CompletionState::Unsupported);
    if (snapshot) {
        auto replaced = db.replace_provider_snapshot(descriptor.project_key, descriptor.workspace_key, "generic", ids,
                                                     resolved, nodes, edges);
        written = replaced.has_value();
        if (!replaced)
            spdlog::warn("project context generic snapshot was retained after atomic replacement failed: {}",
                         replaced.error().message);
    } else {
        // Only the claims decide whether the result counts as written; a failure on nodes or edges
        // does not change it.
        written = db.upsert_claims(resolved).has_value();
        (void)db.upsert_nodes(nodes);  // graph rows are rebuilt by the next run
        (void)db.upsert_edges(edges);
    }

    AbsorbedResult absorbed;
    absorbed.source = SourceStatus::from_result(result, rfc3339_millis_z());
    absorbed.usable = !result.candidates.empty();
    // Source and usable are set even when the write failed, so the provider's status is still
    // reported, with no written claims beside it.
    if (written) absorbed.written = std::move(own);
    return absorbed;
}

void mark_coverage(CoverageStatus& coverage, std::string_view provider_id, bool usable) {
    if (!usable) return;
    // "generic" and "build" share one flag. An id that matches no branch leaves the coverage as it
    // was.
    if (provider_id == "generic" || provider_id == "build")
        coverage.generic = true;
    else if (provider_id == "syntax")
        coverage.syntax = true;
    else if (provider_id == "semantic")
        coverage.semantic = true;
    else if (provider_id == "git")
        coverage.git = true;
    else if (provider_id == "documentation")
        coverage.documentation = true;
    else if (provider_id == "recall")
        coverage.recall = true;
    else if (provider_id == "agent")
        coverage.agent_observations = true;
}

TokenSettlement settle_ai_tokens(std::uint32_t reserved, bool provider_called, bool tokens_reported,
                                 std::uint32_t tokens_reported_used) {
    TokenSettlement settlement;
    // With 1000 reserved, a report of 300 refunds 700, and a report of 1200 is capped to 1000 and
    // refunds 0. The cap also keeps the unsigned subtraction below from wrapping around. Without a
    // call, used stays 0 and all 1000 go back.
    if (provider_called) settlement.used = tokens_reported ? std::min(tokens_reported_used, reserved) : reserved;
    settlement.refund = reserved - settlement.used;
    return settlement;
}

// ---- pending observations --------------------------------------------------------

std::size_t PendingObservations::note(std::string_view workspace_key, std::vector<Claim> const& claims) {
    std::string const key(trim(workspace_key));
    if (claims.empty() || key.empty()) return 0;
    // Pointers into the caller's claims are enough here, and the filtering is done before the lock
    // is taken.
    std::vector<Claim const*> eligible;
    for (auto const& claim : claims)
        if (claim.authority == Authority::AgentObservation && is_live(claim.status) && !trim(claim.id).empty())
            eligible.push_back(&claim);
    // A report with nothing to queue takes no slot (and evicts nobody).
    if (eligible.empty()) return 0;
    std::lock_guard lock(mutex_);
    // Only a new key can evict, and it does so before its own queue is created, so the map stays
    // within its limit. The map is ordered, which makes begin() the smallest key and not the
    // oldest.
    if (!queues_.contains(key) && queues_.size() >= kMaxWorkspaces) queues_.erase(queues_.begin());
    auto& queue = queues_[key];
    std::size_t queued = 0;
    for (auto const* each : eligible) {
        auto const& claim = *each;
        // A claim already held wins over a newer one with the same id. The search sees the queue
        // as it grows, so it covers claims added earlier in this call too.
        if (std::any_of(queue.begin(), queue.end(), [&](Claim const& held) { return held.id == claim.id; })) continue;
        queue.push_back(claim);
        while (queue.size() > kMaxClaims) queue.pop_front();
        // Counts additions, not survivors: 70 new ids for an empty queue return 70, though only
        // the last 64 remain.
        ++queued;
    }
    return queued;
}

std::vector<Claim> PendingObservations::pending(std::string const& workspace_key) const {
    std::lock_guard lock(mutex_);
    // The key is looked up as given, while note stores it trimmed, so callers pass the trimmed
    // form here and to acknowledge.
    auto found = queues_.find(workspace_key);
    if (found == queues_.end()) return {};
    auto const& queue = found->second;
    return {queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(std::min(kBatch, queue.size()))};
}

void PendingObservations::acknowledge(std::string const& workspace_key, std::set<std::string> const& ids) {
    if (ids.empty()) return;
    std::lock_guard lock(mutex_);
    auto found = queues_.find(workspace_key);
    if (found == queues_.end()) return;
    std::erase_if(found->second, [&](Claim const& claim) { return ids.contains(claim.id); });
    // Dropping the emptied queue frees its workspace slot, so it cannot cause the eviction of one
    // that still holds claims.
    if (found->second.empty()) queues_.erase(found);
}

void PendingObservations::clear() {
    std::lock_guard lock(mutex_);
    queues_.clear();
}

}  // namespace ravel::project_context
