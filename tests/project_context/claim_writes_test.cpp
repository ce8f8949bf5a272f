// Claim writes through the conflict resolution, provider results as
// snapshots or upserts, the queue of agent observations waiting for AI
// enrichment and the settlement of an enrichment call's tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "project_context/claim_writes.h"
#include "project_context/storage/database.h"
#include "support/temp_dir.h"

namespace ravel::project_context {
namespace {

// Baseline claim that tests change field by field. Two claims made here share type, scope,
// authority, status, confidence and times, and differ only in id and text unless a test says
// otherwise.
Claim claim(std::string id, std::vector<std::string> paths = {"src/a.cpp"}) {
    Claim c;
    c.id = std::move(id);
    c.claim_type = ClaimType::Architecture;
    // Reads c.id because the parameter was moved from above.
    c.claim_text = "text of " + c.id;
    c.scope.project_key = "p";
    c.scope.workspace_key = "w";
    c.scope.paths = std::move(paths);
    c.authority = Authority::StaticTool;
    c.status = ClaimStatus::Verified;
    c.confidence = 0.5F;
    c.created_at = "2026-01-01T00:00:00.000Z";
    c.updated_at = "2026-01-01T00:00:00.000Z";
    return c;
}

Claim observation(std::string id) {
    Claim c = claim(std::move(id));
    c.authority = Authority::AgentObservation;
    c.status = ClaimStatus::Provisional;
    return c;
}

std::vector<std::string> ids_of(std::vector<Claim> const& claims) {
    std::vector<std::string> ids;
    for (auto const& c : claims) ids.push_back(c.id);
    return ids;
}

// Each rejected claim differs from a plain observation in a single respect, so each one exercises
// one condition of the queue.
TEST(PendingObservations, OnlyLiveAgentObservationsWithAnIdAreQueuedOnce) {
    Claim documented = observation("doc");
    documented.authority = Authority::Documentation;
    Claim conflicted = observation("conflicted");
    conflicted.status = ClaimStatus::Conflicted;
    Claim blank = observation("  ");
    Claim verified = observation("verified");
    verified.status = ClaimStatus::Verified;

    PendingObservations table;
    // Of six claims, one fails on authority, one on status and one on an id of spaces, and the
    // second "a" is a duplicate. That leaves "a" and "verified", hence 2.
    EXPECT_EQ(table.note(" w ", {documented, conflicted, blank, observation("a"), observation("a"), verified}), 2u);
    EXPECT_EQ(table.note("w", {observation("a")}), 0u);  // already queued under the trimmed key
    EXPECT_EQ(ids_of(table.pending("w")), (std::vector<std::string>{"a", "verified"}));
    EXPECT_TRUE(table.pending(" w ").empty());  // looked up as given
    // A key that is blank after trimming queues nothing, even for a claim that would otherwise be
    // accepted.
    EXPECT_EQ(table.note("   ", {observation("b")}), 0u);

    table.acknowledge("w", {"a"});
    EXPECT_EQ(ids_of(table.pending("w")), (std::vector<std::string>{"verified"}));
    table.acknowledge("w", {"verified"});
    EXPECT_TRUE(table.pending("w").empty());
    // An emptied queue went with its key: the key no longer counts against the bound.
    for (int i = 0; i < 64; ++i) table.note("k" + std::to_string(100 + i), {observation("x")});
    // The loop adds k100 to k163, which is 64 keys. Had "w" still counted, the last one would have
    // been the 65th and pushed out the smallest, k100.
    EXPECT_FALSE(table.pending("k100").empty());
}

TEST(PendingObservations, BoundsDropTheOldestClaimAndTheSmallestKey) {
    PendingObservations table;
    for (int i = 1; i <= 65; ++i) table.note("w", {observation("c" + std::to_string(i))});
    auto const batch = table.pending("w");
    // Two limits show here: the queue holds 64 claims per key, so the 65th drops c1, and one call
    // to pending hands out at most 12, which are c2 to c13.
    ASSERT_EQ(batch.size(), 12u);
    EXPECT_EQ(batch.front().id, "c2");
    EXPECT_EQ(batch.back().id, "c13");

    PendingObservations keys;
    // Added from the largest key down: the oldest entry is not the smallest.
    for (int i = 64; i >= 1; --i) keys.note("k" + std::to_string(100 + i), {observation("x")});
    keys.note("k999", {observation("x")});
    // The 64 keys run from k101 to k164, and k999 is one too many. The smallest key goes, although
    // k164 was added first. Three-digit numbers keep text order equal to numeric order.
    EXPECT_TRUE(keys.pending("k101").empty());
    EXPECT_FALSE(keys.pending("k164").empty());
    EXPECT_FALSE(keys.pending("k102").empty());
    EXPECT_FALSE(keys.pending("k999").empty());
}

// In each row used and refund add up to the reservation of 1000, so no token is lost or returned
// twice. The first row reports 500 used tokens, which are ignored because no call was made.
TEST(AiTokens, SettlementAgainstTheReservation) {
    struct Case {
        bool called;
        bool reported;
        std::uint32_t reported_used;
        TokenSettlement expected;
    };
    Case const cases[] = {
        {false, true, 500, {0, 1000}},  // not called: everything goes back
        {true, true, 900, {900, 100}},
        {true, true, 1200, {1000, 0}},  // capped at the reservation
        {true, false, 0, {1000, 0}},    // unreported usage spends the reservation
        {true, true, 0, {0, 1000}},
    };
    for (auto const& c : cases) {
        auto const settled = settle_ai_tokens(1000, c.called, c.reported, c.reported_used);
        EXPECT_EQ(settled.used, c.expected.used) << c.called << c.reported << c.reported_used;
        EXPECT_EQ(settled.refund, c.expected.refund) << c.called << c.reported << c.reported_used;
    }
}

TEST(Coverage, ProvidersSetTheirFlagOnlyWhenUsable) {
    // Pointers to members let one loop check each provider against its own flag. "generic" and
    // "build" share a flag.
    std::map<std::string, bool CoverageStatus::*> const flags{
        {"generic", &CoverageStatus::generic},   {"build", &CoverageStatus::generic},
        {"syntax", &CoverageStatus::syntax},     {"semantic", &CoverageStatus::semantic},
        {"git", &CoverageStatus::git},           {"documentation", &CoverageStatus::documentation},
        {"recall", &CoverageStatus::recall},     {"agent", &CoverageStatus::agent_observations},
    };
    for (auto const& [id, flag] : flags) {
        // A new status each round is needed because flags are never cleared: after "build", the
        // first check for "generic" would otherwise find the shared flag already set.
        CoverageStatus coverage;
        mark_coverage(coverage, id, false);
        EXPECT_FALSE(coverage.*flag) << id;
        mark_coverage(coverage, id, true);
        EXPECT_TRUE(coverage.*flag) << id;
        mark_coverage(coverage, id, false);
        EXPECT_TRUE(coverage.*flag) << id;  // never cleared
    }
    // An id without a flag of its own is ignored rather than counted towards another provider.
    CoverageStatus untouched;
    mark_coverage(untouched, "ai_enrichment", true);
    EXPECT_FALSE(untouched.generic || untouched.git || untouched.agent_observations);
}

// Each test gets a new fixture and so its own database file. The directory is declared before the
// database because the database is opened inside it, and members are destroyed in reverse order,
// so the test's handle goes before the directory.
struct ClaimWritesTest : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<storage::PcDatabase> db = *storage::PcDatabase::open(dir / "s.sqlite3");
    // The keys match those that claim() puts into its scope and those that stored() looks up. A
    // change to one has to be made in all three.
    ProjectDescriptor descriptor = [] {
        ProjectDescriptor d;
        d.project_key = "p";
        d.workspace_key = "w";
        return d;
    }();

    // Puts each claim into a candidate of its own and leaves the candidate's other parts empty.
    ProviderResult result_of(std::string provider, CompletionState completion, std::vector<Claim> claims) {
        ProviderResult result;
        result.provider_id = std::move(provider);
        result.completion = completion;
        for (auto& c : claims) result.candidates.push_back(EvidenceCandidate{{std::move(c)}, {}, {}, {}});
        return result;
    }

    // The stored status of a claim; the store reads back no invalidated claim.
    ClaimStatus stored(std::string const& id) {
        for (auto const& c : db->claims_for_project("p", "w", 256))
            if (c.id == id) return c.status;
        // An id that was never written also ends up here, so tests check the number of written
        // claims first to give this answer a meaning.
        return ClaimStatus::Invalidated;
    }
};

TEST_F(ClaimWritesTest, CompleteGenericRunsReplaceTheirSnapshotOthersAreUpserted) {
    struct Case {
        std::string provider;
        CompletionState completion;
        ClaimStatus dropped_claim;  // the first run's claim the second run no longer has
    };
    Case const cases[] = {
        {"generic", CompletionState::Complete, ClaimStatus::Invalidated},
        {"generic", CompletionState::Partial, ClaimStatus::Verified},
        {"git", CompletionState::Complete, ClaimStatus::Verified},
    };
    for (auto const& c : cases) {
        // The cases share one database, so the provider and completion state go into the ids to
        // keep one case's claims apart from another's.
        std::string const prefix = c.provider + "-" + std::string(completion_state_text(c.completion));
        auto first = write_provider_result(
            *db, descriptor, result_of(c.provider, c.completion, {claim(prefix + "-old"), claim(prefix + "-kept")}));
        EXPECT_EQ(first.written.size(), 2u);
        auto second =
            write_provider_result(*db, descriptor, result_of(c.provider, c.completion, {claim(prefix + "-kept")}));
        // Only the claims handed in are listed as written. The one a complete generic run drops is
        // not among them, although its stored status changes.
        EXPECT_EQ(ids_of(second.written), (std::vector<std::string>{prefix + "-kept"}));
        EXPECT_EQ(stored(prefix + "-old"), c.dropped_claim) << prefix;
        EXPECT_EQ(stored(prefix + "-kept"), ClaimStatus::Verified) << prefix;
    }
}

TEST_F(ClaimWritesTest, ANewerOpposedClaimRetiresTheStoredOne) {
    ASSERT_EQ(merge_claims(*db, descriptor, {claim("old")}), 1u);
    Claim newer = claim("new");
    // "new" has the same path, type, authority and confidence as "old". What sets it against the
    // stored claim is this flag together with its own text, and the later update time marks it as
    // the newer one.
    newer.negative_knowledge = true;
    newer.updated_at = "2026-02-01T00:00:00.000Z";
    auto const written = merge_claims(*db, descriptor, {newer});
    EXPECT_EQ(written, 2u);  // the new claim and the retired one
    EXPECT_EQ(stored("old"), ClaimStatus::Invalidated);
    EXPECT_EQ(stored("new"), ClaimStatus::Verified);

    // A claim without paths or symbols is weighed against the project's claims.
    Claim project_wide = claim("wide", {});
    // A count of 1 shows that storing this claim retired none of those already there.
    ASSERT_EQ(merge_claims(*db, descriptor, {project_wide}), 1u);
    Claim opposed = claim("wide-newer", {});
    opposed.claim_text = "something else";
    opposed.negative_knowledge = true;
    opposed.updated_at = "2026-03-01T00:00:00.000Z";
    // The incoming claim comes first and the one it retires follows. "new" is not in the list, so
    // it is left as it was.
    EXPECT_EQ(ids_of(resolve_claim_writes(*db, descriptor, {opposed})), (std::vector<std::string>{"wide-newer", "wide"}));
    EXPECT_TRUE(resolve_claim_writes(*db, descriptor, {}).empty());
}

TEST_F(ClaimWritesTest, SourceStatusCarriesTheFirstNonInfoMessage) {
    auto result = result_of("git", CompletionState::Partial, {});
    // The info entry is skipped and the warning is taken because it comes first. The later error
    // does not replace it, so position decides and not severity.
    result.diagnostics = {ProviderDiagnostic::info("scanned"), ProviderDiagnostic::warn("history cut short"),
                          ProviderDiagnostic{"error", "later"}};
    auto const absorbed = write_provider_result(*db, descriptor, result);
    EXPECT_EQ(absorbed.source.id, "git");
    EXPECT_TRUE(absorbed.source.healthy);
    EXPECT_EQ(absorbed.source.message, "history cut short");
    EXPECT_TRUE(absorbed.source.last_run_at && absorbed.source.last_run_at->ends_with("Z"));
    // Healthy and usable are separate answers: this partial run without candidates is healthy but
    // not usable.
    EXPECT_FALSE(absorbed.usable);

    result.completion = CompletionState::Unavailable;
    result.diagnostics = {ProviderDiagnostic::info("only info")};
    auto const failed = write_provider_result(*db, descriptor, result);
    EXPECT_FALSE(failed.source.healthy);
    // Info messages do not serve as a fallback: even a failed run has no message when they are all
    // it reported.
    EXPECT_FALSE(failed.source.message);
}

}  // namespace
}  // namespace ravel::project_context
