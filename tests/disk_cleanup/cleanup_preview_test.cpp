/*
 * Runs the disk cleanup preview against checkouts, session rows, terminals and simulated volumes
 * set up by the fixture, and checks who is offered, the byte totals and the refusals. A test first
 * arranges state, then calls root_volume to set the space, then calls preview, which passes the
 * fixture's services to the function under test. A successful preview also leaves a capability in
 * the fixture's registry, so the tests check its count as well as the returned value. State
 * changes must come before the call, since the result reflects the state at that moment.
 */
#include <gtest/gtest.h>

#include "app_state/app_state.h"
#include "cleanup_fixture.h"
#include "core/text.h"
#include "disk_cleanup/cleanup_preview.h"
#include "session/fake_agent_handle.h"
#include "storage/session_store.h"

namespace ravel::disk_cleanup {
namespace {

using Closed = test::CleanupFixture::Closed;
// The shift is done on a 64-bit value because 6 * kGiB is 6442450944, which does not fit in 32
// bits.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

struct CleanupPreviewTest : test::CleanupFixture {
    std::expected<SessionDiskCleanupPreview, std::string> preview(DiskCleanupRequest const& r) {
        return preview_session_disk_cleanup_inner(services(), r);
    }
    // Keeps the order of the candidates, so comparing the result checks the ranking as well as the
    // membership.
    static std::vector<std::string> ids(SessionDiskCleanupPreview const& p) {
        std::vector<std::string> out;
        for (auto const& c : p.candidates) out.push_back(c.session_id);
        return out;
    }
};

TEST_F(CleanupPreviewTest, OffersOnlyUnusedIntegratedCheckoutsOfTheVolumeLargestFirst) {
    // The first three are expected back; the others qualify except for one obstacle, given here by
    // the false flag or added below. tie2 is created before tie1 so that creation order cannot
    // pass for the tie-break by id.
    auto made = closed_checkouts({{"big", 3000}, {"tie2", 1000}, {"tie1", 1000}, {"open", 10}, {"wasopen", 10},
                                  {"unmerged", 10, false}, {"dirty", 10}, {"shared", 10}, {"term", 10}, {"live", 10},
                                  {"apart", 10}});
    // A file git does not track is enough to count as uncommitted work.
    test::write_text(made["dirty"] / "scratch.txt", "work\n");
    // A second row on the same checkout, not closed, means that removing it would take the
    // directory from another session.
    add_session("twin", "errored", made["shared"].string(), "b-shared");
    ASSERT_TRUE(set_session_was_open(*db, "wasopen", true));
    // The session's own terminal, open outside the repository (any terminal in
    // a checkout of the repository would keep every candidate).
    std::filesystem::create_directories(dir / "scratch");
    open_terminal("term", dir / "scratch");
    (*state->sessions.lock())["live"] = SessionInfo{};
    root_volume(6 * kGiB);
    // The same capacity under another device number: the space is ample, so the volume alone rules
    // this one out.
    volumes.add(made["apart"], 99, 6 * kGiB);  // on another file system

    // The capture has to exist before the preview runs, or the exclusion line would be missed.
    test::LogCapture log;
    DiskCleanupRequest r = request();
    // The padded id must still match "open", and the empty entry must not match or fail anything.
    r.open_session_ids = {" open ", ""};
    auto p = preview(r);
    ASSERT_TRUE(p) << p.error();
    // 3000 bytes come first; the two checkouts of 1000 tie and fall back to id order, tie1 before
    // tie2.
    EXPECT_EQ(ids(*p), (std::vector<std::string>{"big", "tie1", "tie2"}));
    EXPECT_TRUE(log.contains("[disk-cleanup] excluded preview candidate term because a workspace writer remains: "
                             "Integrated terminal writer is still active: "));
    ASSERT_EQ(p->candidates.size(), 3u);
    auto const& big = p->candidates[0];
    EXPECT_EQ(big.worktree_path, made["big"].string());
    EXPECT_EQ(big.branch, "b-big");
    EXPECT_EQ(big.name, "big");
    EXPECT_EQ(big.estimated_bytes, worktree::directory_size_without_links(made["big"]).value());
    EXPECT_EQ(p->candidates[1].estimated_bytes, p->candidates[2].estimated_bytes);
    // Both ties have the same size, as just checked, so the total is the large one plus twice
    // either of them.
    EXPECT_EQ(p->reclaimable_bytes, big.estimated_bytes + 2 * p->candidates[1].estimated_bytes);
    EXPECT_EQ(p->debug_session_id, test::kDebugId);
    // With no checkout to reattach, the destination is the fixture's root.
    EXPECT_EQ(p->destination_path, root.string());
    EXPECT_EQ(p->required_bytes, worktree::kMinimumSessionHeadroom);
    EXPECT_TRUE(p->would_have_enough_space);
    EXPECT_EQ(previews.capability_count(), 1u);
}

TEST_F(CleanupPreviewTest, TheTotalsDecideWhetherTheCandidatesWouldBeEnough) {
    closed_checkouts({{"a", 4000}});
    // Measured after the checkout exists, because the capacities below are worked out from the
    // bytes it holds.
    std::uint64_t held = root_bytes();
    std::uint64_t const required = worktree::kMinimumSessionHeadroom;
    struct Case {
        char const* name;
        std::uint64_t capacity;
        bool would;
    } const cases[] = {
        {"freeing the checkout is enough", required + held - 10, true},
        {"even all of it is not enough", required - 1, false},
    };
    // First case: capacity less the held bytes leaves required - 10 free, and the checkout of over
    // 4000 bytes covers the gap. Second case: the whole volume is one byte short, so no cleanup
    // could be enough.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from fresh volumes so that the capacity of the previous case does not linger.
        volumes = test::FakeVolumes();
        root_volume(c.capacity);
        auto p = preview(request());
        ASSERT_TRUE(p) << p.error();
        // Free space must fall short in both cases; otherwise the verdict would not depend on what
        // can be reclaimed.
        EXPECT_FALSE(p->available_bytes >= required);
        EXPECT_EQ(p->would_have_enough_space, c.would);
    }
}

TEST_F(CleanupPreviewTest, WithNoCandidateATokenIsStillIssued) {
    root_volume(6 * kGiB);
    auto p = preview(request());
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(p->candidates.empty());
    EXPECT_EQ(p->reclaimable_bytes, 0u);
    // Nothing can be reclaimed, so the 6 GiB must cover the required headroom alone.
    EXPECT_TRUE(p->would_have_enough_space);
    EXPECT_EQ(p->support_session_id, std::nullopt);
    // 36 characters is the length of a UUID written with hyphens.
    EXPECT_EQ(p->preview_token.size(), 36u);
}

TEST_F(CleanupPreviewTest, TheCheckoutToReattachIsNeverOffered) {
    // The two sessions are set up alike, so the reattach request alone explains why "keep" is
    // missing.
    auto made = closed_checkouts({{"keep", 100}, {"other", 100}});
    root_volume(6 * kGiB);
    DiskCleanupRequest r = request();
    r.reattach_worktree_path = made["keep"].string();
    r.reattach_branch = "b-keep";
    auto p = preview(r);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(ids(*p), std::vector<std::string>{"other"});
    EXPECT_EQ(p->destination_path, made["keep"].string());
}

TEST_F(CleanupPreviewTest, SupportSessionAndGateRefusals) {
    using session::test_support::FakeAgentHandle;
    // Keeps its default status, which the "starting" case below relies on being neither connected
    // nor idle.
    SessionInfo starting;
    starting.project_path = project().string();
    (*state->sessions.lock())["helper"] = starting;
    // The variants are copies that differ in one respect: "bare" is connected, "elsewhere" also
    // changes the project, and "alive" is the one given an agent handle.
    SessionInfo connected = starting;
    connected.status = SessionStatus::Connected;
    (*state->sessions.lock())["bare"] = connected;
    SessionInfo elsewhere = connected;
    elsewhere.project_path = dir.path().string();
    (*state->sessions.lock())["elsewhere"] = elsewhere;
    (*state->sessions.lock())["alive"] = connected;
    (*state->process_handles.lock())["alive"] = std::make_unique<FakeAgentHandle>("alive", agents::AgentId::ClaudeCode);
    root_volume(6 * kGiB);

    // A blank id counts as no support session, while " bare " and " alive " must be trimmed before
    // they are looked up.
    struct Case {
        char const* name;
        std::optional<std::string> support;
        std::string error;  ///< empty: the preview succeeds
    } const cases[] = {
        {"blank", "   ", ""},
        {"unknown", "nobody", "supportSessionUnavailable: the support session is no longer registered"},
        {"starting", "helper", "supportSessionUnavailable: the support session is not connected or idle"},
        {"another project", "elsewhere",
         "supportSessionProjectMismatch: the support session belongs to a different project"},
        {"no agent", " bare ", "supportSessionUnavailable: the support session no longer has a live agent process"},
        {"live", " alive ", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DiskCleanupRequest r = request();
        r.support_session_id = c.support;
        auto p = preview(r);
        if (c.error.empty()) {
            ASSERT_TRUE(p) << p.error();
            // The preview reports the trimmed id, so " alive " comes back as "alive" and three
            // spaces come back as no id.
            EXPECT_EQ(p->support_session_id,
                      c.support && !trim(*c.support).empty() ? std::optional<std::string>("alive") : std::nullopt);
        } else {
            EXPECT_EQ(p.error(), c.error);
        }
    }

    // "alive" is a registered session, yet the refusal is about the form of the id: the UUID check
    // comes before the ownership check.
    DiskCleanupRequest owned = request();
    owned.debug_session_id = "alive";
    EXPECT_EQ(preview(owned).error(), "debugSessionId must be a valid UUID");
    // Comes last because the row takes the id that request() uses by default, and later previews
    // in this test would be refused.
    add_session(test::kDebugId, "closed", std::nullopt);
    EXPECT_EQ(preview(request()).error(),
              "debugSessionOwned: the low-disk session id is already owned by backend state");
}

TEST_F(CleanupPreviewTest, AFailedOrchestrationLookupFailsThePreview) {
    closed_checkouts({{"a", 100}});
    root_volume(6 * kGiB);
    // Without the table the query itself fails. The preview has to report that instead of carrying
    // on as if no session were managed.
    ASSERT_TRUE(db->lock().value().conn().execute_batch("DROP TABLE orchestration_managed_sessions"));
    auto p = preview(request());
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().starts_with("Read managed session lookup failed")) << p.error();
    // A failed preview must not leave a capability that could be claimed later.
    EXPECT_EQ(previews.capability_count(), 0u);
}

}  // namespace
}  // namespace ravel::disk_cleanup
