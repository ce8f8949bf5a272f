// Making a Team run live (from its reservation or directly), a worker
// joining a free reserved slot, and a closed worker leaving the board.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage/team_start.h"
#include "team/effects/team_effects_fixture.h"
#include "team/effects/team_run_members.h"

namespace ravel::team_effects::test {
namespace {

// Each spec gets the same display text, "name", because no expectation in this file depends on it.
// The id, slot and role are what the cases vary.
TeamMemberSpec member(std::string id, std::uint32_t slot, std::string role) {
    return TeamMemberSpec{std::move(id), slot, std::move(role), "name"};
}

struct RunRegistration : TeamEffectsFixture {
    // Session rows are written for lead and w1 only. A case below also lists w2, which has no row,
    // but that request is turned down on its multiplier.
    void SetUp() override {
        TeamEffectsFixture::SetUp();
        for (auto id : {"lead", "w1"})
            sql(fmt::format("INSERT INTO sessions (id, name, project_path, status, created_at, agent_id) VALUES "
                            "('{0}', '{0}', '/project', 'connected', '2026-01-01T00:00:00Z', 'codex');",
                            id));
    }
    // What team start leaves: the lead's reservation, and a worker session
    // created for the run.
    void reserve() {
        // The multiplier 2, the mode strict and both /project paths must agree with what request()
        // sends. Registration compares the two, so changing one side alone turns the successful
        // test into an identity mismatch.
        storage::TeamReservation r{"run", "tm-lead", "te-start", "lead", "/project", "/project", 2, "strict", "{}",
                                   team::now_ms()};
        ASSERT_TRUE(storage::reserve_team_run_with_lead(db(), r));
        // The reservation call is given the lead only, so the worker's tie to the run is written
        // here by hand, in the session row's run id and role columns.
        sql("UPDATE sessions SET team_run_id = 'run', team_role = 'worker' WHERE id = 'w1';");
    }
    // The lead id, paths and mode are fixed, so a case goes wrong only through its run id,
    // multiplier or member list. A test that needs another mode overwrites the field on the
    // returned value.
    TeamRunRegistration request(std::optional<std::string> run_id, std::uint32_t multiplier,
                                std::vector<TeamMemberSpec> members) {
        return TeamRunRegistration{std::move(run_id), "lead", "/project", "/project", multiplier, "strict",
                                   std::move(members)};
    }
};

TEST_F(RunRegistration, AReservationBecomesALiveRunWithItsWorkersIdleOnTheBoard) {
    reserve();
    auto info = team_register_run(app, request("run", 2, {member("lead", 0, "lead"), member("w1", 1, "worker")}));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["run"]["id"], "run");
    Json const& members = (*info)["snapshot"]["members"];
    ASSERT_EQ(members.size(), 2u);
    for (auto const& m : members) EXPECT_EQ(m["status"], "idle") << m.dump();
    // The stored row and the live board are separate records and differ at this point: the
    // snapshot above says idle while the row still says spawning. Both are checked so that a
    // change to one is not hidden by the other.
    EXPECT_EQ(scalar("SELECT status FROM team_members WHERE session_id = 'w1'"), "spawning");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'run_registered'"), "1");
    EXPECT_EQ(teams->run_id_for_member("w1"), std::optional<std::string>("run"));
    // The whole list is compared, so a second notification, or one of another kind, would fail
    // here too.
    EXPECT_EQ(event_kinds(), std::vector<std::string>{"state"});
}

TEST_F(RunRegistration, AReservationRefusesWhatDoesNotMatchIt) {
    // The first case lists three well-formed members for multiplier 3, so the count fits and only
    // the reserved multiplier of 2 disagrees. The slot cases all have two members, which gets them
    // past the count check: slots 0 and 2 leave a gap, 0 and 0 collide, and 1 and 0 are complete
    // but put the lead in the wrong place. Roles are compared with their case.
    struct Case {
        char const* what;
        std::uint32_t multiplier;
        std::vector<TeamMemberSpec> members;
        std::string error;
    } const cases[] = {
        {"the requested multiplier", 3,
         {member("lead", 0, "lead"), member("w1", 1, "worker"), member("w2", 2, "worker")},
         "Reserved Team run identity does not match registration."},
        {"a member too few", 2, {member("lead", 0, "lead")}, "member count must equal the run multiplier"},
        {"a gap in the slots", 2, {member("lead", 0, "lead"), member("w1", 2, "worker")},
         "Reserved Team members or slots are invalid."},
        {"two in slot 0", 2, {member("lead", 0, "lead"), member("w1", 0, "worker")},
         "Reserved Team members or slots are invalid."},
        {"the lead in slot 1", 2, {member("lead", 1, "lead"), member("w1", 0, "worker")},
         "Reserved Team members or slots are invalid."},
        {"a capitalised role", 2, {member("lead", 0, "lead"), member("w1", 1, "Worker")},
         "Reserved Team members or slots are invalid."},
    };
    // One reservation serves all the cases, so a refusal must leave it as it was; otherwise the
    // next case would fail with a different message.
    reserve();
    for (auto const& c : cases) {
        auto info = team_register_run(app, request("run", c.multiplier, c.members));
        ASSERT_FALSE(info) << c.what;
        EXPECT_EQ(info.error(), c.error) << c.what;
    }
    // Checked once after the loop, this covers all the refusals together: no registration event
    // was stored and no live run was left in the registry.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'run_registered'"), "0");
    EXPECT_FALSE(teams->snapshot("run"));
}

TEST_F(RunRegistration, WithoutAReservationTheRunIsStoredDirectly) {
    // With no run id given, registration makes one itself, which the tr- prefix below shows.
    // Multiplier 1 is accepted on this path, with the lead as the only member.
    auto alone = team_register_run(app, request(std::nullopt, 1, {member("lead", 0, "lead")}));
    ASSERT_TRUE(alone) << alone.error();
    std::string const id = (*alone)["run"]["id"];
    EXPECT_TRUE(id.starts_with("tr-")) << id;
    EXPECT_EQ((*alone)["run"]["configJson"], "{}");
    // Both events can carry the same millisecond, so ts alone would not fix their order. Sorting
    // kind downwards breaks the tie, since run_started sorts after run_registered and therefore
    // comes first.
    EXPECT_EQ(scalar(fmt::format("SELECT group_concat(kind) FROM (SELECT kind FROM team_events WHERE run_id = '{}' "
                                 "ORDER BY ts, kind DESC)",
                                 id)),
              "run_started,run_registered");
    EXPECT_TRUE(teams->snapshot(id));
}

TEST_F(RunRegistration, ADirectRunRefusesABadMemberListBeforeWritingAnything) {
    // The first row has one member for multiplier 6, so it would fail the count check as well;
    // getting the range message shows that the range is tested earlier. The last row has the right
    // count, but its slots 0 and 3 are not contiguous.
    struct Case {
        std::uint32_t multiplier;
        std::string mode;
        std::vector<TeamMemberSpec> members;
        std::string error;
    } const cases[] = {
        {6, "strict", {member("lead", 0, "lead")}, "multiplier 6 out of range 1..=5"},
        {1, "Strict", {member("lead", 0, "lead")}, "unknown ownership mode Strict"},
        {1, "strict", {member("w1", 0, "lead")}, "members must contain exactly one lead matching leadSessionId"},
        {2, "strict", {member("lead", 0, "lead"), member("w1", 1, "Worker")}, "member roles must be lead|worker"},
        {2, "strict", {member("lead", 0, "lead")}, "member count must equal the run multiplier"},
        {2, "strict", {member("lead", 0, "lead"), member("w1", 3, "worker")},
         "member slots must be unique and contiguous from zero"},
    };
    for (auto const& c : cases) {
        auto r = request("direct", c.multiplier, c.members);
        // request() fills in strict, so the mode of the case has to be put in afterwards.
        r.mode = c.mode;
        auto info = team_register_run(app, r);
        ASSERT_FALSE(info) << c.error;
        EXPECT_EQ(info.error(), c.error);
    }
    // No case may leave a run row behind, not even one refused at the last check.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_runs"), "0");
}

// A live run of multiplier 4 with w1 and w2 on the board and w3 waiting.
struct MemberRegistration : TeamEffectsFixture {
    void SetUp() override {
        TeamEffectsFixture::SetUp();
        store_run();
        // Multiplier 4 gives slots 0 to 3. The lead, w1 and w2 hold 0 to 2, which leaves slot 3
        // for w3.
        sql("UPDATE team_runs SET multiplier = 4;");
        // w3 is tied to this run by its session row but has no member row yet, which is the state
        // a joining worker must be in. The stray session differs only in naming another run, so it
        // tests that tie alone.
        sql("INSERT INTO sessions (id, name, project_path, status, created_at, agent_id, team_run_id, team_role) "
            "VALUES ('w3', 'w3', '/project', 'connected', '2026-01-01T00:00:00Z', 'codex', 'run', 'worker'), "
            "('stray', 'stray', '/project', 'connected', '2026-01-01T00:00:00Z', 'codex', 'other', 'worker');");
        go_live();
        for (auto id : {"lead", "w1", "w2", "w3", "stray"}) agent(id).codex_settings = true;
    }
};

TEST_F(MemberRegistration, AWorkerJoinsAFreeReservedSlotOnce) {
    auto board = team_register_member(app, "run", "w3", 3, "Three");
    ASSERT_TRUE(board) << board.error();
    EXPECT_EQ(board->at("members").size(), 4u);
    EXPECT_EQ(board->at("members").back()["status"], "idle");
    auto& w3 = agent_of("w3");
    // Joining sends the worker's process exactly one setting, the read-only policy. The size check
    // at the end of the test relies on this list.
    EXPECT_EQ(w3.settings(), std::vector<std::string>{"policy:read-only"});
    EXPECT_EQ(scalar("SELECT payload_json FROM team_events WHERE kind = 'member_added'"), R"({"slot":3})");
    EXPECT_EQ(teams->run_id_for_member("w3"), std::optional<std::string>("run"));

    // The same join again must succeed without doing anything: it returns an equal board and adds
    // no member row, no event and no further setting.
    auto again = team_register_member(app, "run", "w3", 3, "Three");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *board);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_members WHERE session_id = 'w3'"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'member_added'"), "1");
    EXPECT_EQ(w3.settings().size(), 1u);
}

TEST_F(MemberRegistration, RefusalsNameTheirReason) {
    agent_of("w2");
    // Slot 0 is the lead's and slot 4 lies past the multiplier of 4, so both count as not
    // reserved. The lead and stray are refused for their session even though slot 3 is free. The
    // last two cases separate a session that already has a slot (w1 in 1) from a slot that already
    // has a session (w2 in 2).
    struct Case {
        std::string session;
        std::uint32_t slot;
        std::string error;
    } const cases[] = {
        {"w3", 0, "slot 0 is not reserved by Team run run"},
        {"w3", 4, "slot 4 is not reserved by Team run run"},
        {"lead", 3, "worker session is not durably guarded by this Team run"},
        {"stray", 3, "worker session is not durably guarded by this Team run"},
        {"w1", 3, "worker session is already registered in another Team slot"},
        {"w3", 2, "Team slot 2 is already occupied"},
    };
    for (auto const& c : cases) {
        auto board = team_register_member(app, "run", c.session, c.slot, "X");
        ASSERT_FALSE(board) << c.error;
        EXPECT_EQ(board.error(), c.error);
    }
    // The message uses the display name passed in, not the session id. The refusal comes before
    // the process is sent its policy, as the empty settings list shows.
    agent_of("w3").idle = false;
    auto busy = team_register_member(app, "run", "w3", 3, "Three");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Three still has an active turn");
    EXPECT_TRUE(agent_of("w3").settings().empty());
    // Slot 3 is still free, so it is the run's status that closes it now. The agent for w3 is also
    // still busy, so this answer shows that the status is checked before the active turn.
    sql("UPDATE team_runs SET status = 'draining';");
    auto draining = team_register_member(app, "run", "w3", 3, "Three");
    ASSERT_FALSE(draining);
    EXPECT_EQ(draining.error(), "slot 3 is not reserved by Team run run");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_members WHERE session_id = 'w3'"), "0");
}

TEST_F(MemberRegistration, AClosedWorkerLeavesTheBoardOnlyAtASafeBoundary) {
    auto lead = team_member_closed(app, "run", "lead");
    ASSERT_FALSE(lead);
    EXPECT_EQ(lead.error(), "the Team lead cannot be removed individually");
    // An idle worker is still refused. It has to be draining on the live board before it may
    // leave.
    auto idle = team_member_closed(app, "run", "w1");
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error(), "worker w1 has not reached a safe close boundary");

    // Only the live board is changed, not the stored row, so the close that follows takes its
    // decision from the coordinator.
    teams->with_run("run", [](team::RunRuntime& r) { r.coordinator.set_member_status("w1", team::MemberStatus::Draining); });
    ASSERT_TRUE(team_member_closed(app, "run", "w1"));
    // SQLite yields 1 for a true comparison, so closed/1 means that the status and a closing time
    // were both stored.
    EXPECT_EQ(scalar("SELECT status || '/' || (closed_at > 0) FROM team_members WHERE session_id = 'w1'"), "closed/1");
    EXPECT_FALSE(teams->run_id_for_member("w1"));
    ASSERT_FALSE(shell->events().empty());
    // The last event is the board sent after the removal, so it must no longer list w1.
    auto const state = shell->events().back();
    EXPECT_EQ(state.name, "team:state");
    for (auto const& m : state.payload["members"]) EXPECT_NE(m["sessionId"], "w1");

    // The run is still live, so a repeated close fails on the member. The ghost run below fails
    // one step earlier, on the run itself.
    auto twice = team_member_closed(app, "run", "w1");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "unknown team member w1");
    auto gone = team_member_closed(app, "ghost", "w1");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "unknown team run");
}

}  // namespace
}  // namespace ravel::team_effects::test
