/*
 * Tests how a stored Team worker is brought back on its Codex thread, and how a lead is restored
 * after an aborted Team start. A resume checks the stored binding first, then either reattaches to
 * a live process or spawns a new one, and reports whether the worker ended up on a rebuilt thread.
 * The scripted adapter records configs and policy calls, and a counting probe stands in for the
 * search for the rollout file. The first two tests cover the pure decisions: whether a thread was
 * rebuilt, and whether a row belongs to the run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "helper_agents_fixture.h"
#include "session/team_worker_resume.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"
#include "storage/team_rows.h"

namespace ravel::session {
namespace {

namespace fs = std::filesystem;
using test::helper_agents::HelperAgentsFixture;

constexpr char kWorker[] = "7b2f5a2d-3e4c-4d6e-9f0a-1b2c3d4e5f60";
constexpr char kRun[] = "run-1";

TEST(TeamWorkerResume, RebuiltDecision) {
    struct Case {
        bool missing;
        std::optional<std::string> before;
        std::optional<std::string> after;
        bool want;
    };
    // Ids are compared after trimming, so " thr-1 " and "thr-1\n" are the same thread. A missing
    // rollout means rebuilt even when the ids match, and so does an id absent on either side,
    // because sameness cannot then be shown.
    Case const cases[] = {
        {false, "thr-1", "thr-1", false},
        {false, " thr-1 ", "thr-1\n", false},
        {true, "thr-1", "thr-1", true},
        {false, std::nullopt, "thr-1", true},
        {false, "thr-1", std::nullopt, true},
        {false, "thr-1", "thr-2", true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(team_worker_resume_was_rebuilt(c.missing, c.before, c.after), c.want)
            << c.missing << " " << c.before.value_or("-") << " " << c.after.value_or("-");
}

TEST(TeamWorkerResume, PersistedRowMustMatchTheRun) {
    test::TempDir dir;
    fs::create_directories(dir / "project");
    std::string const project = (dir / "project").string();
    auto row = [&](std::string agent, std::string project_path, std::string created_at) {
        PersistedSession r;
        r.id = "w1";
        r.name = "Worker";
        r.agent_id = std::move(agent);
        r.project_path = std::move(project_path);
        r.created_at = std::move(created_at);
        r.isolation = "shared";
        return r;
    };
    struct Case {
        char const* name;
        PersistedSession row;
        std::string run_project;
        std::string run_workspace;
        std::string want;  // empty: accepted
    };
    // A shared row is accepted when its project path equals the run workspace, even if the run
    // project is /elsewhere. The reverse does not hold: a matching project with the run workspace
    // at /ws is refused. The second case also shows that offsets other than Z are valid.
    Case const cases[] = {
        {"same project", row("codex", project, "2026-01-01T00:00:00Z"), project, project, ""},
        {"shared in the run workspace", row("codex", project, "2026-01-01T00:00:00+02:00"), "/elsewhere", project, ""},
        {"another agent", row("claude_code", project, "2026-01-01T00:00:00Z"), project, project,
         "Persisted Team worker w1 is owned by claude_code, not Codex"},
        {"another project", row("codex", "/other", "2026-01-01T00:00:00Z"), project, project,
         "Persisted Team worker w1 no longer matches the run project"},
        {"another workspace", row("codex", project, "2026-01-01T00:00:00Z"), project, "/ws",
         "Persisted Team worker w1 no longer matches the run workspace"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = persisted_team_worker_session(c.row, c.run_project, c.run_workspace);
        if (c.want.empty()) {
            ASSERT_TRUE(built) << built.error();
            EXPECT_EQ(built->agent_id, agents::AgentId::Codex);
            EXPECT_EQ(built->status, SessionStatus::Idle);
            EXPECT_TRUE(built->team_bound);
            // A shared worker gets no separate workspace path.
            EXPECT_FALSE(built->workspace_path);
        } else {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error(), c.want);
        }
    }
    // Without a UTC offset the time is ambiguous, so the row is refused. Only the prefix is
    // compared, since the rest is the parser's text.
    auto no_offset = persisted_team_worker_session(row("codex", project, "2026-01-01T00:00:00"), project, project);
    ASSERT_FALSE(no_offset);
    EXPECT_TRUE(no_offset.error().starts_with("Invalid persisted Team worker timestamp: ")) << no_offset.error();
}

struct TeamWorkerTest : HelperAgentsFixture {
    std::string project;
    std::atomic<int> probes{0};
    bool rollout_found = true;

    void SetUp() override {
        HelperAgentsFixture::SetUp();
        project = (dir / "project").string();
        fs::create_directories(project);
    }

    void add_worker(std::string const& role = "worker", std::optional<std::string> thread = std::string("thr-1")) {
        // The row starts as closed and nothing is put in the live map, so a resume finds a stopped
        // worker unless the test adds a live one.
        ASSERT_TRUE(insert_session(*state->db, NewSession{kWorker, "Worker 1", project, "closed",
                                                          "2026-01-01T00:00:00Z", std::nullopt, 1, "codex"}));
        // The run and role stored here are what a resume checks before it does anything else.
        ASSERT_TRUE(storage::set_session_team(*state->db, kWorker, kRun, role));
        if (thread) ASSERT_TRUE(set_cli_session_id(*state->db, kWorker, *thread));
    }

    // Project and workspace are the same path, matching the shared row from add_worker. The
    // WorkspaceWrite sandbox is what the adapter later records as workspace-write.
    TeamWorkerResume resume(bool rebuild = false) {
        return TeamWorkerResume{kRun, project, project, "Work as worker 1.", true,
                                agents::CodexSessionPolicy{agents::CodexSandbox::WorkspaceWrite,
                                                           agents::CodexApproval::Never, false},
                                rebuild};
    }

    RolloutProbe probe() {
        // The lambda reads rollout_found when it is called, so a test can change the flag up to
        // that point. It captures this and must not outlive the fixture.
        return [this](std::string const&) {
            ++probes;
            return rollout_found;
        };
    }

    std::string stored_status() {
        auto rows = list_sessions(*state->db);
        for (auto const& r : *rows)
            if (r.id == kWorker) return r.status;
        // A missing row yields a text that no real status matches, so the comparison fails with a
        // readable value.
        return "<none>";
    }
};

TEST_F(TeamWorkerTest, BindingMustNameTheRunAndTheWorkerRoleExactly) {
    // The run is right and the role differs only in case, so the match is case-sensitive.
    add_worker("Worker");
    auto resumed = resume_codex_team_worker(*app, *state, kWorker, resume(), probe(), *adapters);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error(), std::string("Session ") + kWorker + " is not durably bound to Team run run-1");
    EXPECT_TRUE(codex->configs().empty());
}

TEST_F(TeamWorkerTest, StoppedWorkerRestartsOnItsThreadWithItsPolicy) {
    add_worker();
    // The adapter reports the same thread id after the spawn as the row held before it. With the
    // rollout found, this makes the resume count as not rebuilt.
    codex->thread_after_spawn = "thr-1";
    auto resumed = resume_codex_team_worker(*app, *state, kWorker, resume(), probe(), *adapters);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_FALSE(resumed->second);  // the same thread, its rollout found
    EXPECT_EQ(resumed->first.status, SessionStatus::Connected);
    EXPECT_TRUE(resumed->first.team_bound);
    EXPECT_EQ(probes.load(), 1);
    EXPECT_EQ(stored_status(), "connected");
    auto configs = codex->configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].resume_cli_session_id, "thr-1");
    EXPECT_EQ(configs[0].instructions, "Work as worker 1.");
    EXPECT_FALSE(configs[0].exact_resume);
    // A restart switches multi-agent on through set_codex_multi_agent, whereas reattaching to a
    // live worker uses the detached call. The policy goes through the detached call in both.
    EXPECT_EQ(codex->recorded(),
              (std::vector<std::string>{"set_codex_multi_agent:on", "detached_policy:workspace-write"}));
    // The resume also records the worker in the in-memory bindings, not only in the database.
    EXPECT_TRUE(state->team_worker_bindings.read([](auto const& b) { return b.contains(kWorker); }));
}

TEST_F(TeamWorkerTest, RebuildAndMissingRolloutReportANewThread) {
    add_worker();
    codex->thread_after_spawn = "thr-1";
    // The thread id stays thr-1 here, so the missing rollout alone causes the rebuilt result.
    rollout_found = false;
    auto resumed = resume_codex_team_worker(*app, *state, kWorker, resume(), probe(), *adapters);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_TRUE(resumed->second);  // the rollout file is gone

    codex->thread_after_spawn = "thr-2";
    // The worker is live from the first resume, yet a rebuild does not reattach: it shuts the old
    // process down and spawns again without a thread id to resume. The count of one probe is left
    // over from the first call.
    auto rebuilt = resume_codex_team_worker(*app, *state, kWorker, resume(/*rebuild=*/true), probe(), *adapters);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_TRUE(rebuilt->second);
    EXPECT_EQ(probes.load(), 1);  // a rebuild asks for no rollout
    auto configs = codex->configs();
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_FALSE(configs[1].resume_cli_session_id);
    EXPECT_GE(codex->shutdowns.load(), 1);  // the old process was taken away
}

TEST_F(TeamWorkerTest, LiveWorkerIsReattachedWithoutARestart) {
    add_worker();
    // Reattaching needs both a connected live record and a process handle, so the test sets up the
    // two together.
    SessionInfo live;
    live.id = kWorker;
    live.agent_id = agents::AgentId::Codex;
    live.status = SessionStatus::Connected;
    state->sessions.lock()->insert_or_assign(kWorker, live);
    state->process_handles.lock()->insert_or_assign(
        kWorker, std::make_unique<test::helper_agents::ScriptHandle>(agents::AgentId::Codex, kWorker, codex));
    auto resumed = resume_codex_team_worker(*app, *state, kWorker, resume(), probe(), *adapters);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_FALSE(resumed->second);
    EXPECT_TRUE(codex->configs().empty());
    EXPECT_EQ(codex->recorded(), (std::vector<std::string>{"detached_multi_agent:on", "detached_policy:workspace-write"}));
    EXPECT_EQ(stored_status(), "closed");  // nothing written

    // A live worker whose policy cannot be applied is refused, not restarted or left running under
    // an unknown policy with a success result.
    codex->offers_policy_update = false;
    auto refused = resume_codex_team_worker(*app, *state, kWorker, resume(), probe(), *adapters);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("Live Team worker ") + kWorker + " cannot restore its Codex policy");
}

TEST_F(TeamWorkerTest, FailedRestartLeavesTheWorkerErrored) {
    add_worker();
    codex->spawn_error = "no codex";
    auto resumed = resume_codex_team_worker(*app, *state, kWorker, resume(), probe(), *adapters);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error(), "Spawn failed: no codex");
    // The failure is kept in the row as errored, while the live record and the handle are both
    // gone, so nothing in memory still presents the worker as running.
    EXPECT_EQ(stored_status(), "errored");
    EXPECT_FALSE(state->sessions.lock()->contains(kWorker));
    EXPECT_FALSE(state->process_handles.lock()->contains(kWorker));
}

// The row is inserted without a thread id. The restore must notice this before it changes
// anything, because a lead that was connected could not be restarted afterwards; the unchanged
// Connected status shows that it does.
TEST_F(TeamWorkerTest, LeadRestoreNeedsADurableThread) {
    SessionInfo lead;
    lead.id = kWorker;
    lead.agent_id = agents::AgentId::Codex;
    lead.project_path = project;
    lead.isolation = "shared";
    lead.status = SessionStatus::Connected;
    state->sessions.lock()->insert_or_assign(kWorker, lead);
    ASSERT_TRUE(insert_session(*state->db, NewSession{kWorker, "Lead", project, "connected", "2026-01-01T00:00:00Z",
                                                      std::nullopt, 0, "codex"}));
    auto restored = restore_codex_team_lead_after_abort(
        *app, *state, kWorker, TeamLeadWorkspaceSnapshot{"shared", {}, {}, {}, {}, true}, std::nullopt, *adapters);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "The durable Codex thread id disappeared before Team rollback.");
    EXPECT_EQ(state->sessions.lock()->at(kWorker).status, SessionStatus::Connected);

    // With the thread known, a lead that was connected is restarted on it.
    ASSERT_TRUE(set_cli_session_id(*state->db, kWorker, "thr-lead"));
    // No process handle was ever registered for this lead, and the restore does not need one:
    // wasConnected in the snapshot decides that a process is started.
    restored = restore_codex_team_lead_after_abort(
        *app, *state, kWorker, TeamLeadWorkspaceSnapshot{"shared", {}, {}, {}, {}, true}, std::nullopt, *adapters);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->status, SessionStatus::Connected);
    auto configs = codex->configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].resume_cli_session_id, "thr-lead");
    // The restored lead gets no instructions, so the standing contract from the Team start does
    // not carry over, while exact_resume keeps it on its own thread.
    EXPECT_FALSE(configs[0].instructions);
    EXPECT_TRUE(configs[0].exact_resume);
}

}  // namespace
}  // namespace ravel::session
