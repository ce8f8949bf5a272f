/*
 * Drives the promotion of a Codex session to Team lead, and its undoing, against a git repository
 * and a scripted adapter. Promotion either moves the lead into a new worktree and restarts its
 * thread there, falls back to a scans-only run in the opened checkout, or refuses. The live
 * session map, the stored row and the adapter's recorded spawn configs are checked together,
 * because a rollback has to bring them back in step. The snapshot taken before promotion carries
 * the old workspace into the restore, so its JSON form and its validation are tested on their own
 * at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "helper_agents_fixture.h"
#include "json/json.h"
#include "session/team_lead_promotion.h"
#include "session/team_worker_resume.h"
#include "storage/session_store.h"
#include "support/git_repo.h"

namespace ravel::session {
namespace {

namespace fs = std::filesystem;
using test::helper_agents::HelperAgentsFixture;

constexpr char kLead[] = "6a1e4f1c-2d3b-4c5d-8e9f-0a1b2c3d4e5f";
// Expected from both the abort restore and the failed restart; the latter appends it to a longer
// message.
constexpr char kCheckoutKept[] = "The Team-created worktree could not be reclaimed safely (KeptDebris).";

struct TeamLeadTest : HelperAgentsFixture {
    std::optional<test::GitRepo> repo;

    void SetUp() override {
        HelperAgentsFixture::SetUp();
        env.set("RAVELTHORN_HOME", (dir / "ravel-home").string());
        repo.emplace(dir / "project");
        repo->write("README.md", "hello\n");
        // The Team worktree needs a commit to start from, and the stored base is later compared
        // with this HEAD.
        repo->commit_all("first");
    }

    /// A lead record and row in the opened checkout with a stored thread id.
    void add_lead(agents::AgentId agent = agents::AgentId::Codex, SessionStatus status = SessionStatus::Idle,
                  std::optional<std::string> stored_thread = std::string("thr-lead")) {
        SessionInfo info;
        info.id = kLead;
        info.agent_id = agent;
        info.name = "Lead";
        info.project_path = repo->path().string();
        info.status = status;
        info.isolation = "shared";
        // The lead goes into both the live map and the database: promotion looks the session up in
        // the map, while the thread id is kept only in the row.
        state->sessions.lock()->insert_or_assign(kLead, info);
        // A failed ASSERT leaves only this helper, not the calling test, which then carries on
        // with an incomplete lead.
        ASSERT_TRUE(insert_session(*state->db, NewSession{kLead, "Lead", info.project_path, "idle",
                                                          "2026-01-01T00:00:00Z", std::nullopt, 0,
                                                          std::string(agents::agent_id_text(agent))}));
        if (stored_thread) ASSERT_TRUE(set_cli_session_id(*state->db, kLead, *stored_thread));
    }

    // The branch name is fixed, so a test can provoke a clash by creating team/run-1 beforehand.
    std::expected<TeamLeadPreparation, std::string> promote() {
        return prepare_codex_team_lead(*app, *state, kLead, "team/run-1", "Lead the team.", *adapters);
    }
};

TEST_F(TeamLeadTest, CleanSharedLeadGetsItsOwnTeamWorktree) {
    add_lead();
    auto prepared = promote();
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_TRUE(prepared->team_created_worktree);
    EXPECT_FALSE(prepared->scans_only);
    EXPECT_FALSE(prepared->fallback_reason);
    EXPECT_EQ(prepared->origin_branch, "main");
    // The snapshot describes the lead before the move: shared, no paths, and not connected. That
    // last flag is why the restore below leaves it idle and without a process.
    EXPECT_EQ(prepared->pre_team_lead, (TeamLeadWorkspaceSnapshot{"shared", {}, {}, {}, {}, false}));
    SessionInfo const& lead = prepared->session;
    EXPECT_EQ(lead.status, SessionStatus::Connected);
    EXPECT_EQ(lead.isolation, "worktree");
    EXPECT_EQ(lead.branch, "team/run-1");
    ASSERT_TRUE(lead.worktree_path);
    EXPECT_TRUE(fs::is_directory(*lead.worktree_path));
    EXPECT_EQ(lead.workspace_path, lead.worktree_path);

    // The binding is durable, and the thread restarted there with the contract.
    auto row = get_session_workspace_info(*state->db, kLead);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->isolation, "worktree");
    EXPECT_EQ((*row)->worktree_path, lead.worktree_path);
    EXPECT_EQ((*row)->branch, "team/run-1");
    // The stored base is the commit id that HEAD names in the opened repository.
    EXPECT_EQ((*row)->base_tree_sha, repo->git({"rev-parse", "HEAD"}));
    auto configs = codex->configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].resume_cli_session_id, "thr-lead");
    EXPECT_EQ(configs[0].instructions, "Lead the team.");
    EXPECT_EQ(configs[0].workspace_path, lead.workspace_path);
    // A lead is resumed with exact_resume set, while a restarted worker is not.
    EXPECT_TRUE(configs[0].exact_resume);

    // An aborted Team start puts the lead back. The automatic sweep keeps
    // the Team checkout here (this platform cannot prove its descendants
    // contained), and the restore says so.
    auto restored = restore_codex_team_lead_after_abort(*app, *state, kLead, prepared->pre_team_lead,
                                                        *lead.worktree_path, *adapters);
    // The error concerns the leftover checkout only. The checks below show that the live record
    // and the row were still put back, so a caller must not read this failure as a lead left in
    // Team state.
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), kCheckoutKept);
    auto back = state->sessions.lock()->at(kLead);
    EXPECT_EQ(back.isolation, "shared");
    EXPECT_FALSE(back.worktree_path);
    EXPECT_EQ(back.status, SessionStatus::Idle);  // it was idle before the Team start
    EXPECT_FALSE(state->process_handles.lock()->contains(kLead));
    // The directory remains although neither the live record nor the row names it any more, so the
    // returned error is what tells the caller about it.
    EXPECT_TRUE(fs::is_directory(*lead.worktree_path));
    row = get_session_workspace_info(*state->db, kLead);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->isolation, "shared");
    EXPECT_FALSE((*row)->worktree_path);
    EXPECT_FALSE((*row)->branch);
}

TEST_F(TeamLeadTest, DirtyCheckoutRunsScansOnlyNamingFivePaths) {
    add_lead();
    // Seven untracked files are enough to make the checkout dirty. The message names the first
    // five and leaves out dirty6.txt and dirty7.txt without a count.
    for (int i = 1; i <= 7; ++i) repo->write("dirty" + std::to_string(i) + ".txt", "x\n");
    auto prepared = promote();
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_TRUE(prepared->scans_only);
    EXPECT_FALSE(prepared->team_created_worktree);
    EXPECT_EQ(prepared->fallback_reason,
              "The opened checkout has uncommitted work (dirty1.txt, dirty2.txt, dirty3.txt, dirty4.txt, "
              "dirty5.txt); Team runs scans-only there so no changes are left behind.");
    EXPECT_EQ(prepared->session.isolation, "shared");
    auto row = get_session_workspace_info(*state->db, kLead);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->isolation, "shared");  // nothing written for a scans-only run
}

TEST_F(TeamLeadTest, ExistingTeamBranchFallsBackToScansOnly) {
    add_lead();
    // This takes the very name that promote asks for, so the worktree cannot be created. The clash
    // becomes a fallback reason, not an error, and the Team run still goes ahead.
    repo->git({"branch", "team/run-1"});
    auto prepared = promote();
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_TRUE(prepared->scans_only);
    ASSERT_TRUE(prepared->fallback_reason);
    // The middle carries the underlying error text, so only the two fixed ends are compared.
    EXPECT_TRUE(prepared->fallback_reason->starts_with("An isolated Team worktree could not be prepared: "));
    EXPECT_TRUE(prepared->fallback_reason->ends_with(" The run is scans-only."));
}

TEST_F(TeamLeadTest, RefusalsChangeNothing) {
    struct Case {
        char const* name;
        agents::AgentId agent;
        SessionStatus status;
        std::optional<std::string> thread;
        std::string want;
    };
    // Each case breaks one condition and meets those checked before it. Three spaces as a thread
    // id count as no id at all. The connected case fails because add_lead never registers a
    // process handle.
    Case const cases[] = {
        {"claude", agents::AgentId::ClaudeCode, SessionStatus::Idle, "thr", "Only a Codex session can become a Team lead."},
        {"starting", agents::AgentId::Codex, SessionStatus::Starting, "thr",
         "The Team lead must be connected and idle before startup."},
        {"no thread", agents::AgentId::Codex, SessionStatus::Idle, "   ",
         "The Codex thread id is not durable yet. Wait for the session to finish connecting and retry."},
        {"connected without handle", agents::AgentId::Codex, SessionStatus::Connected, "thr",
         "The connected Team lead has no live process handle."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The id is reused for each case, so both the live entry and the row must go before the
        // next insert. In the first pass no lead has been added yet, and deleting it must still
        // succeed.
        state->sessions.lock()->clear();
        ASSERT_TRUE(delete_session(*state->db, kLead));
        add_lead(c.agent, c.status, c.thread);
        auto prepared = promote();
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), c.want);
        // A refusal must leave the status as it was, or the lead would look busy after a start
        // that never happened.
        EXPECT_EQ(state->sessions.lock()->at(kLead).status, c.status);
    }
    // The row from the last case stays in the database, so "not found" is decided by the live map
    // alone.
    state->sessions.lock()->clear();
    auto missing = promote();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Team lead session not found.");
    // Covers all the refusals above: none of them got as far as spawning a process.
    EXPECT_TRUE(codex->configs().empty());
}

TEST_F(TeamLeadTest, FailedRestartPutsTheLeadBackAndReportsAKeptCheckout) {
    add_lead();
    codex->spawn_error = "codex is gone";
    auto prepared = promote();
    ASSERT_FALSE(prepared);
    // The message is built in layers: the spawn error, then the note that the rollback is
    // incomplete, then the cleanup's own text. The lead itself is restored all the same, as the
    // checks below show.
    EXPECT_EQ(prepared.error(),
              std::string("Team startup could not restart the lead with its standing contract: Spawn failed: codex is "
                          "gone Rollback incomplete: Team worktree cleanup failed: ") +
                  kCheckoutKept);
    auto lead = state->sessions.lock()->at(kLead);
    EXPECT_EQ(lead.status, SessionStatus::Idle);
    EXPECT_EQ(lead.isolation, "shared");
    auto row = get_session_workspace_info(*state->db, kLead);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->isolation, "shared");
    EXPECT_FALSE((*row)->worktree_path);
    // The single config is the failed attempt, which is recorded too; restarting the lead during
    // rollback would add a second.
    EXPECT_EQ(codex->configs().size(), 1u);  // the idle lead is not restarted
}

TEST(TeamLeadSnapshot, JsonFormAndReadingRules) {
    TeamLeadWorkspaceSnapshot const s{"worktree", "/w", "/w/app", "zq/x", std::nullopt, true};
    // Absent values are written as an explicit null, and the keys keep this order.
    EXPECT_EQ(dump_json(json::Writer<TeamLeadWorkspaceSnapshot>::write(s)),
              R"({"isolation":"worktree","worktreePath":"/w","workspacePath":"/w/app","branch":"zq/x","baseTreeSha":null,"wasConnected":true})");
    // Missing optional keys read as empty and unknown keys are ignored, but wasConnected is
    // required, as the last check shows.
    auto minimal = json::Reader<TeamLeadWorkspaceSnapshot>::read(Json::parse(R"({"isolation":"shared","wasConnected":false,"extra":1})"));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(*minimal, (TeamLeadWorkspaceSnapshot{"shared", {}, {}, {}, {}, false}));
    EXPECT_FALSE(json::Reader<TeamLeadWorkspaceSnapshot>::read(Json::parse(R"({"isolation":"shared"})")));
}

TEST(TeamLeadSnapshot, ValidationRules) {
    test::TempDir dir;
    fs::create_directories(dir / "project");
    // The alias gives the project a second spelling, so the shared case passes only if paths are
    // resolved before they are compared.
    fs::create_directory_symlink(dir / "project", dir / "alias");
    std::string const project = (dir / "project").string();
    struct Case {
        char const* name;
        TeamLeadWorkspaceSnapshot snapshot;
        std::optional<std::string> team_created;
        std::string want;  // empty: valid
    };
    // A worktree snapshot needs a checkout and a workspace inside it: /w/app lies in /w,
    // /elsewhere does not. The Team's checkout must differ from the lead's own, and "/w/" equals
    // "/w" despite the slash. A shared snapshot may carry a base tree but no branch.
    Case const cases[] = {
        {"worktree ok", {"worktree", "/w", "/w/app", "b", {}, true}, "/other", ""},
        {"no checkout", {"worktree", {}, "/w", {}, {}, true}, {}, "The pre-Team worktree snapshot has no checkout path."},
        {"no workspace", {"worktree", "/w", {}, {}, {}, true}, {}, "The pre-Team worktree snapshot has no effective workspace path."},
        {"outside", {"worktree", "/w", "/elsewhere", {}, {}, true}, {}, "The pre-Team effective workspace is outside its saved worktree."},
        {"same checkout", {"worktree", "/w", "/w", {}, {}, true}, "/w/", "Rollback refused to remove the lead's pre-existing worktree."},
        {"shared by alias", {"shared", {}, (dir / "alias").string(), {}, "tree", false}, {}, ""},
        {"shared with branch", {"shared", {}, {}, "b", {}, false}, {}, "The pre-Team shared workspace snapshot contains worktree identity."},
        {"shared elsewhere", {"shared", {}, "/elsewhere", {}, {}, false}, {}, "The pre-Team shared workspace snapshot points outside the project."},
        {"unknown", {"sideways", {}, {}, {}, {}, false}, {}, "Unknown pre-Team isolation mode `sideways`."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto valid = validate_team_lead_workspace_snapshot(project, c.snapshot, c.team_created);
        if (c.want.empty()) {
            EXPECT_TRUE(valid) << valid.error();
        } else {
            ASSERT_FALSE(valid);
            EXPECT_EQ(valid.error(), c.want);
        }
    }
    SessionInfo lead;
    lead.isolation = "worktree";
    lead.worktree_path = "/w";
    // No marker at all is accepted; a marker that is present must name the lead's current
    // checkout.
    EXPECT_TRUE(validate_team_created_worktree_cleanup_target(lead, std::nullopt));
    EXPECT_TRUE(validate_team_created_worktree_cleanup_target(lead, "/w"));
    auto refused = validate_team_created_worktree_cleanup_target(lead, "/x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Rollback refused a Team-created worktree marker that does not match the lead's current checkout.");
}

}  // namespace
}  // namespace ravel::session
