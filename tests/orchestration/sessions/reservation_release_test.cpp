/*
 * Exercises how the reservation of a managed session is released, settled, bound to a workspace
 * and guarded against other creators. A reservation has two halves, an entry in the in-memory
 * registry and a marker row in orchestration_managed_sessions, and many tests put the two out of
 * step before the call. registry->settle drops the first half alone, while direct SQL changes or
 * deletes the second. The checks then look at the answer and, where it matters, at what is left on
 * both sides. The table-driven tests reuse one session id, so each round ends by wiping what it
 * arranged.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "orchestration/sessions/commands.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/managed_session_fixture.h"
#include "session/session_lifecycle.h"

namespace ravel::orchestration_sessions {
namespace {

using P = OrchestrationManagedSessionPurpose;
using fixture::kA;
using fixture::kB;
using fixture::ManagedLifecycle;
using fixture::refusal_of;

class ReservationRelease : public ManagedLifecycle {
protected:
    // Owned strings beside the fixture's kA and kB, needed where a registry call or a message
    // built with + wants a std::string.
    std::string const a{kA};
    std::string const b{kB};

    // The id is passed on exactly as given, so a test can hand in odd spellings or text that is no
    // UUID.
    std::expected<bool, std::string> release(std::string_view id, Owner o, P purpose = P::AgentTurn) {
        return orchestration_release_agent_session_reservation_inner(*state, id, o, purpose);
    }
    // Folds the nested result into one comparable text. "kept" stands for a success that released
    // nothing, which is different from a refusal, whose own message is returned.
    std::string answer(std::expected<bool, std::string> const& r) {
        return r ? (*r ? "released" : "kept") : r.error();
    }
};

TEST_F(ReservationRelease, AnUnclaimedReservationIsRevokedDeletedAndRetired) {
    Handle handle = reserve(kA);
    // The leading space and the upper-case digits check that the id is normalized before the
    // lookup. Without that, the marker of kA would still be there on the next line.
    EXPECT_EQ(answer(release(" " + std::string("0F0E0D0C-0B0A-4908-8706-050403020100"), owner())), "released");
    EXPECT_EQ(marker(kA), "");
    EXPECT_FALSE(registry->holds_session(a));
    EXPECT_TRUE(handle->cancelled());
    EXPECT_TRUE(handle->settled());
    // Nothing is left to release a second time.
    EXPECT_EQ(answer(release(kA, owner())), "kept");
    // The id may be reserved afresh once released.
    EXPECT_NE(reserve(kA), handle);
}

// A release that must not go through ends either in an error or in a plain "kept". The marker and
// the registration are checked after both, so a refusal that still changed something would show.
TEST_F(ReservationRelease, WhatCannotBeReleasedStaysAsItWas) {
    struct Case {
        std::string name;
        // Arranging and calling are deferred because the whole table is built before the loop
        // starts; run at once, the cases would pile their rows onto the same id.
        std::function<void()> arrange;
        std::function<std::expected<bool, std::string>()> call;
        std::string expected;
        std::string marker_after;  ///< of kA; "" when it must be gone
        bool registered_after;
    };
    // The marker text reads run, step, attempt, purpose and settled flag. An open one for the
    // default owner ends in /plan/1/agent_turn/0, and the last 0 becomes 1 once settled_at is set.
    std::string const active = run_id + "/plan/1/agent_turn/0";
    // Both claims are declared outside the lambdas so that what arrange acquires is still held
    // when call runs. A local one would be destroyed before the release could meet it.
    std::optional<OrchestrationAgentSessionSpawnClaim> claim;
    std::optional<session::SessionLifecycleClaim> busy;
    std::vector<Case> const cases = {
        {"another purpose while registered", [&] { reserve(kA); },
         [&] { return release(kA, owner(), P::WorkspaceMaterialization); },
         "Session " + a + " reservation belongs to a different orchestration owner or purpose", active, true},
        {"another attempt while registered", [&] { reserve(kA); },
         [&] { return release(kA, owner("plan", 2)); },
         "Session " + a + " reservation belongs to a different orchestration owner or purpose", active, true},
        {"claimed for spawn",
         [&] {
             reserve(kA);
             // One dereference opens the result of the call, the other the optional claim inside
             // it.
             claim = std::move(**registry->claim_for_spawn(a, owner()));
         },
         [&] { return release(kA, owner()); }, "kept", active, true},
        {"published", [&] { reserve(kA)->mark_published(); }, [&] { return release(kA, owner()); }, "kept", active,
         true},
        {"another lifecycle transition",
         [&] {
             reserve(kA);
             busy.emplace(*session::claim_session_lifecycle(*state, a));
         },
         [&] { return release(kA, owner()); }, "A lifecycle transition is already in progress for session " + a,
         active, true},
        {"only the marker, of another purpose",
         [&] { registry->settle(std::string(reserve(kA)->session_id())); },
         [&] { return release(kA, owner(), P::WorkspaceMaterialization); },
         "Session " + a + " durable reservation belongs to a different orchestration owner or purpose", active, false},
        {"only the marker, settled",
         [&] {
             reserve(kA);
             // With the registry entry gone, the release has to judge from the row alone. Setting
             // settled_at then turns the marker's ending from /0 to /1, and a settled marker is
             // refused rather than deleted.
             registry->settle(a);
             exec("UPDATE orchestration_managed_sessions SET settled_at = 5");
         },
         [&] { return release(kA, owner()); },
         "Session " + a + " durable reservation is already settled and cannot be released",
         run_id + "/plan/1/agent_turn/1", false},
        {"only the marker, of a materialized session",
         [&] {
             reserve(kA);
             registry->settle(a);
             // A row in sessions means the session has materialized, so its marker is more than a
             // reservation and stays, still unsettled.
             session_row(kA);
         },
         [&] { return release(kA, owner()); }, "kept", active, false},
        {"registered without its marker",
         [&] {
             reserve(kA);
             // The reverse mismatch: the registry knows the id but the row is missing. That is an
             // error, not the "kept" given when nothing is left to release.
             exec("DELETE FROM orchestration_managed_sessions");
         },
         [&] { return release(kA, owner()); },
         "Session " + a + " acquired durable materialization and its reservation cannot be released", "", true},
        {"not a UUID", [] {}, [&] { return release("nope", owner()); }, "Orchestration sessionId must be a valid UUID",
         "", false},
        {"blank step", [] {}, [&] { return release(kA, owner(" ")); }, "Orchestration session stepId cannot be empty",
         "", false},
    };
    for (auto const& c : cases) {
        c.arrange();
        EXPECT_EQ(answer(c.call()), c.expected) << c.name;
        EXPECT_EQ(marker(kA), c.marker_after) << c.name;
        EXPECT_EQ(registry->holds_session(a), c.registered_after) << c.name;
        // Reset for the next case.
        claim.reset();
        // A lifecycle claim still held here would make the next release of this id fail with the
        // transition error instead of its own answer.
        busy.reset();
        registry->settle(a);
        // The session row has to go as well, or the id would still count as materialized in the
        // cases that follow.
        exec(fmt::format("DELETE FROM orchestration_managed_sessions; DELETE FROM sessions WHERE id = '{}'", a));
    }
}

// Revocation outlasts a failed release. The missing marker makes the release return an error, yet
// the handle is cancelled and a later spawn claim is refused, so the reservation cannot come back
// to life.
TEST_F(ReservationRelease, ARevokedReservationCanNoLongerBeClaimedForSpawn) {
    Handle handle = reserve(kA);
    exec("DELETE FROM orchestration_managed_sessions");
    EXPECT_FALSE(release(kA, owner()));
    EXPECT_TRUE(handle->cancelled());
    EXPECT_FALSE(registry->claim_for_spawn(a, owner()));
    EXPECT_FALSE(handle->spawn_claimed());
}

TEST_F(ReservationRelease, AnUnpublishedPrivateReviewClaimReleasesOnlyItsOwnGeneration) {
    Handle review = reserve(kA, "plan", P::PrivateReview);
    auto claimed = registry->claim_for_spawn(a, owner());
    ASSERT_TRUE(claimed && *claimed);
    OrchestrationAgentSessionSpawnClaim claim = std::move(**claimed);

    // Gives a genuine claim for kB whose purpose is an agent turn, so session and claim agree and
    // only the purpose is wrong.
    Handle turn = reserve(kB, "build");
    auto turn_claim = std::move(**registry->claim_for_spawn(b, owner("build")));
    EXPECT_EQ(refusal_of(release_unpublished_private_review_claim_inner(*state, kB, turn_claim)),
              "Session " + b + " is not the exact unpublished private-review claim");
    // Now the purpose fits but the claim was taken for kA. Checking the purpose alone would let
    // this call release somebody else's session.
    EXPECT_EQ(refusal_of(release_unpublished_private_review_claim_inner(*state, kB, claim)),
              "Session " + b + " is not the exact unpublished private-review claim");

    auto released = release_unpublished_private_review_claim_inner(*state, kA, claim);
    ASSERT_TRUE(released) << released.error();
    EXPECT_TRUE(*released);
    EXPECT_EQ(marker(kA), "");
    EXPECT_TRUE(review->settled());
    EXPECT_FALSE(registry->holds_session(a));
    EXPECT_TRUE(registry->holds_session(b));
    // The release leaves the claim object with its caller, who disarms it once the session it
    // stood for is gone.
    claim.disarm();
}

TEST_F(ReservationRelease, SettlingAManagedSessionIsDurableBeforeTheRegistryLetsGo) {
    Handle handle = reserve(kA);
    // Settling keeps the marker and flips its ending to /1, whereas a release deletes the row. The
    // registry entry goes either way.
    ASSERT_TRUE(settle_managed_orchestration_session_inner(*state, kA));
    EXPECT_EQ(marker(kA), run_id + "/plan/1/agent_turn/1");
    EXPECT_TRUE(handle->settled());
    EXPECT_FALSE(registry->holds_session(a));
    // Settling again, or an id without a marker, is no error.
    EXPECT_TRUE(settle_managed_orchestration_session_inner(*state, kA));
    EXPECT_TRUE(settle_managed_orchestration_session_inner(*state, kB));

    reserve(kB, "build");
    // Makes the settle below fail. The registration must survive that, because the registry may
    // let go only after the marker is written; the other order would lose a session that the store
    // still has open.
    poison();
    EXPECT_FALSE(settle_managed_orchestration_session_inner(*state, kB));
    EXPECT_TRUE(registry->holds_session(b));
}

TEST_F(ReservationRelease, TheAdmittedWorkspaceIsBoundOnlyForTheLiveOwner) {
    std::filesystem::create_directories(dir_ / "wt");
    // Resolves links in the temporary path, so the returned worktree path can be compared as plain
    // text.
    std::string const worktree = std::filesystem::canonical(dir_ / "wt").string();
    Handle handle = reserve(kA, "build");
    // Puts an admitted step in place by SQL: the attempt carries the session id and an admission
    // time, and the session row names the worktree and branch. Argument {0} serves both
    // statements, so they cannot name different sessions.
    exec(fmt::format("UPDATE orchestration_step_attempts SET session_id = '{0}', budget_admitted_at = 1 WHERE node_id = "
                     "'build';"
                     "INSERT INTO sessions (id, agent_id, name, project_path, isolation, worktree_path, branch, status, "
                     "created_at) VALUES ('{0}', 'codex', 'w', '{1}', 'worktree', '{2}', 'feat', 'connected', 'now');",
                     a, project, worktree));
    // The id is wrapped in braces, yet the refusals below quote it in plain form, so it is
    // normalized here too.
    auto bind = [&](Owner o) {
        return orchestration_bind_admitted_step_workspace(*state, BindAdmittedStepWorkspaceInput{
                                                                      "{" + std::string(kA) + "}", std::move(o)});
    };
    // A reservation alone is not live; the same request succeeds once the handle is published.
    EXPECT_EQ(refusal_of(bind(owner("build"))), "Session " + a + " is not a live orchestration session");
    handle->mark_published();
    EXPECT_EQ(refusal_of(bind(owner("plan"))), "Session " + a + " is owned by a different orchestration attempt");
    auto bound = bind(owner(" build "));
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(bound->worktree_path, worktree);
    EXPECT_EQ(bound->branch, "feat");
    // The store's own refusal comes back as its text.
    exec("UPDATE sessions SET branch = 'other'");
    // The successful bind recorded branch feat, so a repeat that finds other is refused as drift
    // instead of replacing the binding.
    EXPECT_EQ(refusal_of(bind(owner("build"))),
              fmt::format("Database error: Invalid orchestration request: workspace binding drift for {}/build/1", run_id));
}

}  // namespace
}  // namespace ravel::orchestration_sessions

namespace ravel::orchestration_sessions {
namespace {

TEST_F(ReservationRelease, GenericCreationStaysOutOfManagedSessions) {
    std::string const reserved_text = "Session " + a + " is reserved for managed orchestration and cannot be created "
                                                      "through the generic session lifecycle";
    std::string const unbound = "Session " + a + " has managed orchestration ownership without an exact active durable marker";
    std::string const other = "Session " + a + " has a different or settled durable orchestration owner";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::optional<Owner> owner;
        std::optional<P> purpose;
        // Empty when the boundary must let the creation pass.
        std::string expected;
    };
    std::vector<Case> const cases = {
        {"an id nobody knows", [] {}, std::nullopt, std::nullopt, ""},
        {"a managed id nobody knows", [] {}, owner(), P::AgentTurn, ""},
        {"a purpose without owner", [] {}, std::nullopt, P::AgentTurn,
         "Orchestration session purpose requires an explicit owner"},
        {"an owner without purpose", [] {}, owner(), std::nullopt,
         "Managed orchestration session creation requires a recognized purpose"},
        {"an id bound only to a step attempt",
         [&] { exec(fmt::format("UPDATE orchestration_step_attempts SET session_id = '{}' WHERE node_id = 'plan'", a)); },
         std::nullopt, std::nullopt, reserved_text},
        {"an id reserved in memory only",
         [&] {
             // Either half is enough to reserve an id: here the registry entry remains after its
             // marker is deleted, and a caller without an owner is still turned away.
             reserve(kA);
             exec("DELETE FROM orchestration_managed_sessions");
         },
         std::nullopt, std::nullopt, reserved_text},
        {"a live reservation without its marker",
         [&] {
             // The same state as above, but asked by the rightful owner. The answer differs
             // because ownership without an active marker cannot be confirmed.
             reserve(kA);
             exec("DELETE FROM orchestration_managed_sessions");
         },
         owner(), P::AgentTurn, unbound},
        {"the exact reservation", [&] { reserve(kA); }, Owner{" " + run_id + " ", "plan", 1}, P::AgentTurn, ""},
        {"the exact reservation without its owner", [&] { reserve(kA); }, std::nullopt, std::nullopt, reserved_text},
        {"a settled marker",
         [&] {
             reserve(kA);
             exec("UPDATE orchestration_managed_sessions SET settled_at = 5");
         },
         owner(), P::AgentTurn, other},
        {"a marker of another attempt",
         [&] {
             // The registry entry is dropped first, so the refusal comes from the marker: it says
             // attempt 2 while the caller asks for attempt 1.
             reserve(kA);
             registry->settle(a);
             exec("UPDATE orchestration_managed_sessions SET attempt = 2");
         },
         owner(), P::AgentTurn, other},
    };
    for (auto const& c : cases) {
        c.arrange();
        EXPECT_EQ(refusal_of(registry->validate_create_session_orchestration_boundary(*state, a, c.owner, c.purpose)),
                  c.expected)
            << c.name;
        registry->settle(a);
        // Clearing session_id undoes the case that bound the id to a step attempt, which would
        // otherwise keep it reserved for later rounds.
        exec("DELETE FROM orchestration_managed_sessions; UPDATE orchestration_step_attempts SET session_id = NULL");
    }
}

}  // namespace
}  // namespace ravel::orchestration_sessions

namespace ravel::orchestration_sessions {
namespace {

// A close counts as already persisted when marker and session row both say so for the asking
// attempt. A private review gets "no" even then, and a purpose the node cannot have is an error.
TEST_F(ReservationRelease, AnOwnedCloseCountsOnlyWhenItsSettledMarkerAndClosedRowAgree) {
    // Writes the row directly, without a registry entry, and fixes the attempt at 1, so an owner
    // asking with attempt 2 finds no match.
    auto marker_row = [&](std::string step, std::string purpose, bool settled) {
        exec(fmt::format("INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, "
                         "created_at, settled_at) VALUES ('{}', '{}', '{}', 1, '{}', 1, {})",
                         a, run_id, step, purpose, settled ? "2" : "NULL"));
    };
    struct Case {
        std::string name;
        std::string step, purpose;
        bool settled;
        std::string status;  ///< of the session row; empty for none
        Owner asked;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {"closed agent turn", "plan", "agent_turn", true, "closed", owner(), "yes"},
        {"closed materialization", "check", "workspace_materialization", true, "closed", owner("check"), "yes"},
        {"closed private review", "plan", "private_review", true, "closed", owner(), "no"},
        {"unsettled", "plan", "agent_turn", false, "closed", owner(), "no"},
        {"row still open", "plan", "agent_turn", true, "connected", owner(), "no"},
        {"another attempt asks", "plan", "agent_turn", true, "closed", owner("plan", 2), "no"},
        {"a node that never owned the purpose", "check", "agent_turn", true, "closed", owner("check"),
         "Managed session purpose agent_turn is incompatible with frozen orchestration node check (command_gate)"},
    };
    for (auto const& c : cases) {
        marker_row(c.step, c.purpose, c.settled);
        session_row(kA);
        exec(fmt::format("UPDATE sessions SET status = '{}'", c.status));
        auto answer = orchestration_owned_close_already_persisted(*state, a, c.asked);
        EXPECT_EQ(answer ? (*answer ? "yes" : "no") : answer.error(), c.expected) << c.name;
        exec("DELETE FROM orchestration_managed_sessions; DELETE FROM sessions");
    }
}

}  // namespace
}  // namespace ravel::orchestration_sessions
