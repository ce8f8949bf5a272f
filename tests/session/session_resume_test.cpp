// Pausing, resuming and restoring sessions through the generic lifecycle
// commands, over a real database and git repository with a scripted agent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/registry.h"
#include "language_services/language_service_manager.h"
#include "session/handover_source.h"
#include "session/session_lifecycle.h"
#include "session/session_pause.h"
#include "session/session_resume.h"
#include "start_fixture.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"

namespace ravel::test {
namespace {

// Drives pause, resume, handover reservation and restore on a started session, and checks the
// outcome in the in-memory status, the process handle map, the sessions row and the scripted
// agent's records. The small helpers wrap the lifecycle functions with the fixture's state, so a
// test reads as a sequence of transitions. Sessions are started through the base fixture's adapter
// lookup, while resume and restore pick their adapter from the registry built here. Both routes
// share one ScriptedAgent, so spawn and shutdown counts run on through a test and are compared
// with values saved earlier.
struct SessionResumeTest : SessionStartFixture {
    LanguageServiceManager languages;
    std::unique_ptr<agents::AdapterRegistry> registry;

    // The base version has to be called by hand because this one overrides it; without it there
    // would be no application state, database or repository.
    void SetUp() override {
        SessionStartFixture::SetUp();
        // All three adapters report to the same script, so a spawn is recorded in one list
        // whichever agent kind the session uses.
        registry = std::make_unique<agents::AdapterRegistry>(std::vector<std::shared_ptr<agents::AgentAdapter const>>{
            std::make_shared<ScriptedAdapter>(agents::AgentId::ClaudeCode, agent),
            std::make_shared<ScriptedAdapter>(agents::AgentId::Codex, agent),
            std::make_shared<ScriptedAdapter>(agents::AgentId::OpenCode, agent)});
    }

    // Returns an empty id when the start fails. A function that returns a value cannot use ASSERT,
    // so the failure is recorded with EXPECT and the caller carries on.
    std::string started(std::string isolation = "shared") {
        auto info = start(request(std::move(isolation)));
        EXPECT_TRUE(info) << info.error();
        return info ? info->id : std::string();
    }
    // Throws for an id that is not in the map, so a session that vanished fails the test instead
    // of showing a default status.
    SessionStatus status(std::string const& id) { return state->sessions.lock()->at(id).status; }
    // Changes memory only. The row and the process handle stay as they were, which lets a test
    // build states where the three disagree.
    void set_status(std::string const& id, SessionStatus s) { state->sessions.lock()->at(id).status = s; }
    bool has_handle(std::string const& id) { return state->process_handles.lock()->contains(id); }
    std::string row(std::string const& id, std::string const& column) {
        auto v = rows("SELECT " + column + " FROM sessions WHERE id = '" + id + "'");
        return v.empty() ? std::string("<none>") : v.front();
    }
    std::size_t spawn_count() {
        std::lock_guard lock(agent->mutex);
        return agent->spawned.size();
    }
    // Returns a copy, so the caller can read it after the lock is released. At least one spawn
    // must have been recorded, since back() on an empty vector is undefined.
    agents::SessionConfig last_spawn() {
        std::lock_guard lock(agent->mutex);
        return agent->spawned.back();
    }
    std::expected<void, std::string> resume(std::string const& id, std::optional<std::string> cli = std::nullopt) {
        return session::resume_session_process(app, *state, id, cli, *registry);
    }
    std::expected<void, std::string> restore(std::string const& id, std::optional<std::string> cli = std::nullopt) {
        return session::restore_handover_source(app, *state, id, cli, *registry);
    }
    std::expected<void, std::string> pause(std::string const& id) {
        return session::pause_session_process(*state, pool, id);
    }
    std::expected<void, std::string> pause_for_handover(std::string const& id) {
        return session::pause_session_for_handover(*state, pool, languages, id);
    }
    // Only the source id and the active status matter to the restore check; the other columns are
    // filler. A failing ASSERT here leaves just this helper, and the calling test goes on.
    void insert_active_run(std::string const& source) {
        auto guard = state->db->lock();
        ASSERT_TRUE(guard);
        auto stmt = guard->conn().prepare(
            "INSERT INTO handover_runs (run_id, source_session_id, source_workspace_path, source_workspace_key, "
            "target_provider, phase, status) VALUES ('run-1', ?1, '/w', '/w', 'codex', 'preparing', 'active')");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_all(source));
        ASSERT_TRUE(stmt->run());
    }
};

TEST_F(SessionResumeTest, PauseKeepsTheSessionAndResumeReopensTheLiveConversationFirst) {
    auto id = started();
    auto const row_status = row(id, "status");
    ASSERT_TRUE(pause(id));
    EXPECT_FALSE(has_handle(id));
    // The detached shutdown and the direct one raise the same counter, so this holds whichever
    // path the pause takes.
    EXPECT_GE(agent->shutdowns.load(), 1);
    EXPECT_EQ(status(id), SessionStatus::Idle);
    EXPECT_EQ(row(id, "status"), row_status) << "the plain pause leaves the row alone";
    // Pausing again without a handle is fine.
    ASSERT_TRUE(pause(id));

    // The row and the live map get different ids, so the config of the next spawn shows which of
    // the two was used.
    ASSERT_TRUE(set_cli_session_id(*state->db, id, "row-conversation"));
    state->cli_session_ids.lock()->insert_or_assign(id, "live-conversation");
    auto const before = spawn_count();
    // Three spaces are a present value, not nullopt. If they were taken as a given id, the spawn
    // below would carry the spaces instead of the live conversation.
    ASSERT_TRUE(resume(id, "   ")) << "blank counts as absent";
    ASSERT_EQ(spawn_count(), before + 1);
    EXPECT_EQ(last_spawn().resume_cli_session_id, "live-conversation");
    EXPECT_FALSE(last_spawn().exact_resume);
    EXPECT_EQ(status(id), SessionStatus::Connected);
    EXPECT_TRUE(has_handle(id));
    EXPECT_EQ(row(id, "status"), row_status) << "a normal resume leaves the row alone";

    // A given id wins over both.
    ASSERT_TRUE(pause(id));
    ASSERT_TRUE(resume(id, "given"));
    EXPECT_EQ(last_spawn().resume_cli_session_id, "given");
}

TEST_F(SessionResumeTest, StatusRulesOfResumeAndPause) {
    auto id = started();
    struct Case {
        SessionStatus status;
        char const* resume_error;
        char const* pause_error;  // nullptr: allowed
        char const* handover_error;
    };
    // The null entries mark transitions that would succeed. The loop skips them, because carrying
    // one out would stop the process or reserve the session and spoil the later cases.
    Case const cases[] = {
        {SessionStatus::Starting, "Session is already starting", nullptr,
         "A starting session cannot become a handover source"},
        {SessionStatus::Connected, "Session already has a connected process", nullptr, nullptr},
        {SessionStatus::HandoverSource,
         "This session is reserved as a handover source and cannot be resumed normally",
         "This session is reserved as a handover source and cannot be paused normally",
         "Session is already reserved as a handover source"},
        {SessionStatus::Closed, "A closed session cannot be resumed in place", "A closed session cannot be paused",
         "A closed session cannot become a handover source"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(session_status_text(c.status)));
        // All cases reuse one session. Every call made in the loop is refused, so its handle is
        // still registered when the loop ends, and the idle check after it relies on that.
        set_status(id, c.status);
        auto const spawns = spawn_count();
        auto resumed = resume(id);
        ASSERT_FALSE(resumed);
        EXPECT_EQ(resumed.error(), c.resume_error);
        // An unchanged count shows that the refusal came before any agent process was launched.
        EXPECT_EQ(spawn_count(), spawns);
        // A reserved source is left out because its handle still runs here, so restore would
        // accept it and turn it back into a connected session.
        if (c.status != SessionStatus::HandoverSource) {
            auto restored = restore(id, "conv");
            ASSERT_FALSE(restored);
            EXPECT_EQ(restored.error(), "Only a handover-source session can be restored after handover failure");
        }
        if (c.handover_error) {
            auto reserved = pause_for_handover(id);
            ASSERT_FALSE(reserved);
            EXPECT_EQ(reserved.error(), c.handover_error);
            EXPECT_EQ(status(id), c.status);
        }
        if (c.pause_error) {
            auto paused = pause(id);
            ASSERT_FALSE(paused);
            EXPECT_EQ(paused.error(), c.pause_error);
            EXPECT_EQ(status(id), c.status);
        }
    }
    // An idle session whose old handle stays registered is not restarted.
    set_status(id, SessionStatus::Idle);
    // Idle is a status that resume accepts, as the first test shows, so this refusal can only come
    // from the handle left over from the start.
    auto resumed = resume(id);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error(), "Session already has a process handle");
    // A paused starting session becomes idle.
    set_status(id, SessionStatus::Starting);
    ASSERT_TRUE(pause(id));
    EXPECT_EQ(status(id), SessionStatus::Idle);
    EXPECT_FALSE(has_handle(id));

    auto missing = resume("no-such-session");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Session not found");
}

TEST_F(SessionResumeTest, AHeldLifecycleClaimRefusesEveryTransitionAtOnce) {
    auto id = started();
    // Kept in a named local so that it outlives the calls below. They run on this same thread, so
    // a transition that waited for the claim instead of refusing would never return.
    auto claim = session::claim_session_lifecycle(*state, id);
    ASSERT_TRUE(claim);
    auto const text = "A lifecycle transition is already in progress for session " + id;
    // The braced list is evaluated in full before the loop body first runs, so all four calls are
    // done when the first result is checked. The session is connected, which resume and restore
    // would otherwise refuse with their own messages; getting the claim text shows that the claim
    // is checked ahead of the status rules.
    for (auto result : {pause(id), pause_for_handover(id), resume(id), restore(id, "c")}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), text);
    }
    EXPECT_EQ(status(id), SessionStatus::Connected);
    EXPECT_TRUE(has_handle(id));
}

TEST_F(SessionResumeTest, HandoverPauseThenRestoreOnTheExactStoredConversation) {
    auto id = started();
    ASSERT_TRUE(pause_for_handover(id));
    EXPECT_EQ(status(id), SessionStatus::HandoverSource);
    EXPECT_FALSE(has_handle(id));
    // Unlike the plain pause, the handover pause also writes the reservation to the row, which is
    // what a restore after a restart has to work from.
    EXPECT_EQ(row(id, "status"), "handover-source");
    EXPECT_EQ(row(id, "was_open"), "1");

    // Without any conversation id the source stays reserved.
    auto const spawns = spawn_count();
    auto refused = restore(id, " ");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Cannot safely restore the handover source without its CLI conversation id");
    // The refusal must not release the reservation; the successful restore at the end of this test
    // starts from the same state.
    EXPECT_EQ(status(id), SessionStatus::HandoverSource);
    EXPECT_EQ(spawn_count(), spawns);

    // An active run holding the source refuses before anything else.
    insert_active_run(id);
    // A conversation id is given this time, so the missing-id refusal above cannot be the cause.
    auto held = restore(id, "conv");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(),
              "Database error: The source cannot be restored while durable handover ownership is active");
    // Confirms that the run was really inserted, since a failed ASSERT inside the helper would not
    // have stopped this test.
    ASSERT_TRUE(rows("SELECT 1 FROM handover_runs").size() == 1);
    {
        // The braces drop the database guard before the calls below use the same database.
        auto guard = state->db->lock();
        ASSERT_TRUE(guard);
        // The run row stays in the table. Moving it out of the active status is enough for the
        // restore below to be accepted.
        ASSERT_TRUE(guard->conn().execute_batch("UPDATE handover_runs SET status = 'failed'"));
    }

    ASSERT_TRUE(set_cli_session_id(*state->db, id, "stored-conversation"));
    // No id is passed, so the conversation has to come from the stored row.
    ASSERT_TRUE(restore(id));
    EXPECT_EQ(last_spawn().resume_cli_session_id, "stored-conversation");
    // A normal resume leaves this flag false, as the first test checks; restoring a source sets
    // it.
    EXPECT_TRUE(last_spawn().exact_resume);
    EXPECT_EQ(status(id), SessionStatus::Connected);
    EXPECT_EQ(row(id, "status"), "connected");
    EXPECT_EQ(row(id, "was_open"), "1");
}

TEST_F(SessionResumeTest, RestoreKeepsARunningSourceAndReplacesAStaleOne) {
    auto id = started();
    // Reserved in memory and in the row while its agent still runs.
    set_status(id, SessionStatus::HandoverSource);
    ASSERT_TRUE(update_session_lifecycle(*state->db, id, "handover-source", false));
    auto const spawns = spawn_count();
    // The registered handle still reports a running process, so restore only turns the status and
    // the row back to connected and spawns nothing.
    ASSERT_TRUE(restore(id)) << "no conversation id is needed while the agent runs";
    EXPECT_EQ(spawn_count(), spawns);
    EXPECT_EQ(status(id), SessionStatus::Connected);
    EXPECT_EQ(row(id, "status"), "connected");
    EXPECT_EQ(row(id, "was_open"), "1");

    // The handle stays but its process has ended: it is reaped and replaced.
    set_status(id, SessionStatus::HandoverSource);
    // Handles read this flag from the shared script on each query, so the one already registered
    // now reports a stopped process. The replacement will report the same, which is why only its
    // presence is checked below.
    agent->exits_at_once = true;
    auto const shutdowns = agent->shutdowns.load();
    // Now a new process has to be spawned, so a conversation id is needed, unlike in the restore
    // above.
    ASSERT_TRUE(restore(id, "conv"));
    EXPECT_GT(agent->shutdowns.load(), shutdowns);
    // The count was saved before the first restore, so one extra spawn covers both: none for the
    // running source and one for the stale one.
    EXPECT_EQ(spawn_count(), spawns + 1);
    EXPECT_EQ(last_spawn().resume_cli_session_id, "conv");
    EXPECT_TRUE(has_handle(id));
}

TEST_F(SessionResumeTest, AfterARestartTheSourceIsRebuiltFromItsRowInsideItsCheckout) {
    auto id = started("worktree");
    ASSERT_TRUE(pause_for_handover(id));
    ASSERT_TRUE(set_cli_session_id(*state->db, id, "row-conversation"));
    // Copied out before the entry is erased, to compare with the session that restore rebuilds.
    auto const before = state->sessions.lock()->at(id);
    // Stands in for a restart: the in-memory entry is gone, and the handle already went with the
    // pause, but the row and the checkout on disk remain.
    state->sessions.lock()->erase(id);

    ASSERT_TRUE(restore(id));
    auto const after = state->sessions.lock()->at(id);
    EXPECT_EQ(after.status, SessionStatus::Connected);
    EXPECT_EQ(after.worktree_path, before.worktree_path);
    EXPECT_EQ(after.workspace_path, before.workspace_path);
    EXPECT_EQ(after.branch, before.branch);
    EXPECT_EQ(last_spawn().resume_cli_session_id, "row-conversation");
    EXPECT_EQ(last_spawn().workspace_path, before.workspace_path);

    // This id is in neither the map nor the table, so the lookup of the stored row is what fails.
    auto gone = restore("never-stored");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Persisted handover source session not found");
}

// Needs no fixture: the conversion works from the row value alone, so a hand-filled row is enough.
TEST(HandoverSourceRow, OnlyAStoredSourceOfAKnownAgentIsRebuilt) {
    PersistedSession row;
    row.id = "s1";
    row.name = "n";
    row.project_path = "/p";
    row.status = "handover-source";
    row.created_at = "2026-01-02T03:04:05Z";
    row.agent_id = "codex";
    row.isolation = "shared";
    auto ok = session::persisted_handover_source_session(row);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->agent_id, agents::AgentId::Codex);
    EXPECT_EQ(ok->status, SessionStatus::HandoverSource);
    // The row is shared and names no worktree, so the rebuilt session has no workspace path of its
    // own.
    EXPECT_FALSE(ok->workspace_path);

    struct Case {
        char const* status;
        char const* agent;
        char const* created;
        char const* error_start;
    };
    // Each entry spoils one field, in the order status, agent, timestamp, so the message tells
    // which check refused it.
    Case const cases[] = {
        {"idle", "codex", "2026-01-02T03:04:05Z", "Persisted session s1 is not reserved as a handover source"},
        {"handover-source", "grok", "2026-01-02T03:04:05Z", "Unknown persisted agent id for handover restore: grok"},
        {"handover-source", "claude_code", "yesterday", "Invalid persisted session timestamp: "},
    };
    for (auto const& c : cases) {
        auto r = row;
        r.status = c.status;
        r.agent_id = c.agent;
        r.created_at = c.created;
        auto failed = session::persisted_handover_source_session(r);
        ASSERT_FALSE(failed) << c.error_start;
        // Only the start is compared, because the timestamp message carries on with detail that
        // the table does not spell out.
        EXPECT_TRUE(failed.error().starts_with(c.error_start)) << failed.error();
    }
}

TEST_F(SessionResumeTest, AFailedRowWriteLeavesTheSourceUnreservedAndRunning) {
    auto id = started();
    {
        auto guard = state->db->lock();
        ASSERT_TRUE(guard);
        // With the row gone, the lifecycle update finds nothing to change, which makes the write
        // fail while memory and the process are still intact.
        ASSERT_TRUE(guard->conn().execute_batch("DELETE FROM sessions"));
    }
    auto failed = pause_for_handover(id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Database error: Update session lifecycle failed: session " + id + " was not found");
    // If the reservation cannot be stored, the session must stay usable. Stopping the agent anyway
    // would leave a source that no row records.
    EXPECT_EQ(status(id), SessionStatus::Connected);
    EXPECT_TRUE(has_handle(id));
}

}  // namespace
}  // namespace ravel::test
