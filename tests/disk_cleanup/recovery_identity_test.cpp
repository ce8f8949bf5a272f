/*
 * Covers the checks made on the identity of a low-disk recovery before any cleanup: the debug
 * session id must be a UUID, must not belong to anything the backend knows, and startup session
 * recovery must have finished. The parsing tests need no state. The others use a fixture with a
 * database and an application state, to which they add an owner and then remove it again.
 */
#include <gtest/gtest.h>

#include "agents/agent_interfaces.h"
#include "disk_cleanup/recovery_identity.h"
#include "worktree/worktree_fixture.h"

namespace ravel::disk_cleanup {
namespace {

TEST(DebugSessionId, AcceptsTheUsualFormsAndGivesTheCanonicalOne) {
    std::string const canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Upper case, missing hyphens, braces, the urn prefix and outer white space must all reduce to
    // one spelling, since ids are later compared as text.
    for (std::string_view form : {"  0F8FAD5B-D9CB-469F-A165-70867728950E \n", "0f8fad5bd9cb469fa16570867728950e",
                                  "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                                  "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        SCOPED_TRACE(form);
        auto id = validate_debug_session_id(form);
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(*id, canonical);
    }
    // The last value is one digit short: its final group has 11 digits instead of 12.
    for (std::string_view bad : {"", "session-1", "0f8fad5b-d9cb-469f-a165-70867728950"})
        EXPECT_EQ(validate_debug_session_id(bad).error(), "debugSessionId must be a valid UUID") << bad;
}

TEST(DebugSessionId, NormalizedSessionIdsDropBlanksAndRepeats) {
    // Of the four entries two are blank, and " s1 " equals "s1" once trimmed, so a single id
    // remains.
    EXPECT_EQ(normalize_session_ids({" ", " s1 ", "s1", ""}), (SessionIdSet{"s1"}));
}

struct RecoveryIdentityTest : test::StateFixture {
    std::string const id = "0f8fad5b-d9cb-469f-a165-70867728950e";
};

TEST_F(RecoveryIdentityTest, AnIdKnownToBackendStateIsRefused) {
    std::string const owned = "debugSessionOwned: the low-disk session id is already owned by backend state";
    // Nothing owns the id yet, so it is accepted, and the trimmed form is returned.
    EXPECT_EQ(ensure_renderer_only_debug_session(*state, " " + id + " "), id);

    // Pairs a way of owning the id with the step that undoes it. The release must be complete, or
    // the next case would be refused because of the previous owner.
    struct Case {
        char const* name;
        std::function<void()> own;
        std::function<void()> release;
    } const cases[] = {
        {"a closed session row", [&] { add_session(id, "closed", std::nullopt); },
         [&] { (void)db->lock().value().conn().execute_batch("DELETE FROM sessions"); }},
        {"a lifecycle transition", [&] { state->lifecycle_claims.with([&](auto& c) { c.insert(id); }); },
         [&] { state->lifecycle_claims.with([&](auto& c) { c.clear(); }); }},
        {"agent processes held for recovery",
         [&] { state->recovery_processes.with([&](auto& m) { m["token"] = RecoveryProcess{id, nullptr}; }); },
         [&] { state->recovery_processes.with([&](auto& m) { m.clear(); }); }},
        {"a registered session", [&] { (*state->sessions.lock())[id] = SessionInfo{}; },
         [&] { state->sessions.lock()->clear(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.own();
        EXPECT_EQ(ensure_renderer_only_debug_session(*state, id.substr(0, 8) + id.substr(8)).error(), owned);
        c.release();
        // Acceptance after the release shows that the refusal came from this owner and that the
        // state is clear for the next case.
        EXPECT_TRUE(ensure_renderer_only_debug_session(*state, id));
    }
}

TEST_F(RecoveryIdentityTest, CleanupWaitsForStartupRecovery) {
    EXPECT_EQ(ensure_startup_recovery_complete(*state).error(),
              "Session recovery is still in progress; cleanup is not yet safe");
    // Until this is called the set of sessions may still be growing, so the same check refuses
    // before it and passes after it.
    state->complete_startup_session_recovery();
    EXPECT_TRUE(ensure_startup_recovery_complete(*state));
}

}  // namespace
}  // namespace ravel::disk_cleanup
