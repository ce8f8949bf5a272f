/*
 * Checks what a session is given when it is started with project context: the tool endpoint, the
 * instruction text and a lease on its workspace. project_context_wiring and
 * worktree_provisioning_instructions are tested as plain functions, while the fixture runs
 * prepare_project_context_session against a real manager and a counting bridge. Preparing revokes
 * earlier capabilities, mints a scoped one and reports whether it took the lease, and rollback
 * needs that report to decide on releasing it. The last test follows a delivery from the composed
 * prompt into the manager's telemetry.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app_state/app_state.h"
#include "project_context/manager.h"
#include "project_context/tools/mcp_bridge.h"
#include "runtime/task_pool.h"
#include "session/project_context_wiring.h"
#include "shell/command_registry.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::session {
namespace {

namespace fs = std::filesystem;
namespace pc = project_context;
using pc::tools::bridge::InternalMcpServer;

TEST(ProjectContextWiring, WorkspaceInstructionsJoinWorktreeAndProjectContext) {
    // The flag governs the instructions and the optional server governs the endpoint, each
    // independently of the other.
    ProjectContextSpawnWiring with = project_context_wiring(true, InternalMcpServer{"ravelthorn_project_context", "u"});
    ProjectContextSpawnWiring without = project_context_wiring(false, InternalMcpServer{"ravelthorn_project_context", "u"});
    EXPECT_EQ(without.mcp_servers.size(), 1u);  // the endpoint stays while project context is off
    EXPECT_FALSE(without.instructions);
    EXPECT_TRUE(project_context_wiring(true, std::nullopt).mcp_servers.empty());
    std::string const pc_text(kProjectContextInstructions);
    // Pins the length of the instruction text, so an edit that changes its size has to be made
    // here too.
    EXPECT_EQ(pc_text.size(), 725u);
    // A blank line joins the two texts only when both have content. A policy of spaces counts as
    // missing, and with project context off and no policy the result is an empty optional rather
    // than an empty string.
    EXPECT_EQ(with.workspace_instructions(std::string("policy")), "policy\n\n" + pc_text);
    EXPECT_EQ(with.workspace_instructions(std::string("  ")), pc_text);
    EXPECT_EQ(with.workspace_instructions(std::nullopt), pc_text);
    EXPECT_EQ(without.workspace_instructions(std::string("policy")), "policy");
    EXPECT_FALSE(without.workspace_instructions(std::nullopt));
}

TEST(ProjectContextWiring, WorktreePolicyNamesEnvironmentFilesByHowTheyAreShared) {
    test::TempDir dir;
    test::GitRepo primary(dir / "primary");
    // The pattern makes git ignore the three environment files, so commit_all leaves them
    // untracked; README.md gives the commit something to hold.
    primary.write(".gitignore", ".env*\n");
    primary.write(".env", "A=1\n");
    primary.write(".env.local", "B=1\n");
    primary.write(".env.test", "C=1\n");
    primary.write("README.md", "x\n");
    primary.commit_all("first");
    // An ordinary directory stands for the worktree. Each file takes a different route: .env is a
    // symlink to the primary's file and so shares its identity, .env.local is a separate file with
    // its own content, and .env.test is not created here at all.
    fs::create_directories(dir / "wt");
    fs::create_symlink(dir / "primary" / ".env", dir / "wt" / ".env");
    test::write_text(dir / "wt" / ".env.local", "B=2\n");
    std::string const text = worktree_provisioning_instructions((dir / "primary").string(), (dir / "wt").string());
    EXPECT_TRUE(text.starts_with("Ravelthorn isolated-worktree dependency policy:\n- This worktree does not currently "
                                 "share node_modules with Current checkout."))
        << text;
    EXPECT_NE(text.find("\n\nRavelthorn isolated-worktree environment files:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(shared file identity \u2014 treat as read-only; edits here change the primary checkout's "
                        "file): .env."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(not shared with the primary checkout): .env.local"), std::string::npos) << text;
    EXPECT_NE(text.find("absent here: .env.test."), std::string::npos) << text;
    EXPECT_NE(text.find("\n\nPrimary checkout: " + (dir / "primary").string() + "\n"), std::string::npos);

    // Without environment files the policy goes straight to the primary checkout.
    test::GitRepo bare(dir / "bare");
    bare.write("README.md", "x\n");
    bare.commit_all("first");
    std::string const plain = worktree_provisioning_instructions((dir / "bare").string(), (dir / "wt").string());
    EXPECT_EQ(plain.find("environment files"), std::string::npos);
    EXPECT_NE(plain.find("unless the user explicitly requests that specific retry.\n\nPrimary checkout: "),
              std::string::npos)
        << plain;
}

// Member order matters: app takes the shell and the pool, so both are declared, and therefore
// constructed, before it.
struct WiringFixture : ::testing::Test {
    test::TempDir dir;
    test::FakeShell shell;
    TaskPool pool{TaskPool::Options{.name = "wiring"}};
    CommandContext app{shell, pool};
    AppState state{nullptr};
    // The callback reads enabled when it is called, not when the manager is built, so a test can
    // switch project context off after the fixture has been set up.
    std::shared_ptr<pc::ProjectContextManager> manager = std::make_shared<pc::ProjectContextManager>(
        [this]() -> std::optional<ProjectContextConfig> {
            ProjectContextConfig c;
            c.enabled = enabled;
            return c;
        });
    bool enabled = true;

    void SetUp() override {
        // Both folders have to exist, as fs::canonical fails on a path that does not.
        fs::create_directories(dir / "project");
        fs::create_directories(dir / "other");
        state.project_context_manager = manager;
    }
    // The pool is stopped here, before the members that its tasks might use are destroyed.
    void TearDown() override { pool.shutdown(); }
};

// A bridge that mints one capability per call and remembers revocations.
class CountingBridge final : public McpBridge {
public:
    // With no descriptor per session, an endpoint in the result has to come through mint_scoped
    // and descriptor_for_capability.
    std::optional<InternalMcpServer> descriptor_for_session(std::string const&) override { return std::nullopt; }
    std::optional<McpCapabilityScope> verify(std::string_view) override { return std::nullopt; }
    std::size_t revoke(std::string const& session_id) override {
        revoked.push_back(session_id);
        return 1;
    }
    // The number is the count of scopes after the push, so the first capability is "cap1". Since
    // descriptor_for_capability puts it at the end of the URL, a test can tell which mint an
    // endpoint came from.
    std::string mint_scoped(McpCapabilityScope const& scope, std::string const& agent) override {
        scopes.push_back(scope);
        agents.push_back(agent);
        return "cap" + std::to_string(scopes.size());
    }
    std::optional<InternalMcpServer> descriptor_for_capability(std::string const& capability) override {
        return InternalMcpServer{"ravelthorn_project_context", "http://127.0.0.1:1/pc-mcp/" + capability};
    }
    std::vector<std::string> revoked;
    std::vector<McpCapabilityScope> scopes;
    std::vector<std::string> agents;
};

TEST_F(WiringFixture, LeaseIsTakenOnceAndAChangedWorkspaceStartsWithoutProjectContext) {
    auto bridge = std::make_shared<CountingBridge>();
    *state.mcp_bridge.lock() = bridge;
    std::string const project = (dir / "project").string();
    auto first = prepare_project_context_session(app, state, "s1", project, std::nullopt, agents::AgentId::Codex);
    EXPECT_TRUE(first.lease_acquired);
    ASSERT_EQ(first.mcp_servers.size(), 1u);
    EXPECT_EQ(first.mcp_servers[0].url, "http://127.0.0.1:1/pc-mcp/cap1");
    EXPECT_EQ(first.instructions, std::string(kProjectContextInstructions));
    // The revocation happens on the first preparation too, when the session has no earlier
    // capability.
    EXPECT_EQ(bridge->revoked, (std::vector<std::string>{"s1"}));
    EXPECT_EQ(bridge->agents, (std::vector<std::string>{"codex"}));
    // The scope carries the resolved path, which can differ from the one passed in when the
    // temporary directory lies behind a symlink.
    EXPECT_EQ(bridge->scopes[0].project_root, fs::canonical(project).string());

    auto again = prepare_project_context_session(app, state, "s1", project, std::nullopt, agents::AgentId::Codex);
    EXPECT_FALSE(again.lease_acquired);  // the existing lease is reused
    // The session's lease stays bound to the first folder. Asking for another one yields neither
    // endpoint nor instructions, and the holder count for the first workspace remains 1.
    auto moved = prepare_project_context_session(app, state, "s1", (dir / "other").string(), std::nullopt,
                                                 agents::AgentId::Codex);
    EXPECT_TRUE(moved.mcp_servers.empty());
    EXPECT_FALSE(moved.instructions);
    // The descriptor is fetched before the rollbacks because its keys are still needed for the
    // holder count after the session's own descriptor has gone.
    auto const descriptor = manager->session_descriptor("s1");
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(manager->lifecycle().holders(descriptor->project_key, descriptor->workspace_key), 1u);

    // A rollback that only reused the lease keeps it; one that took it releases it.
    rollback_project_context_spawn(state, "s1", false);
    EXPECT_EQ(manager->lifecycle().holders(descriptor->project_key, descriptor->workspace_key), 1u);
    rollback_project_context_spawn(state, "s1", true);
    EXPECT_EQ(manager->lifecycle().holders(descriptor->project_key, descriptor->workspace_key), 0u);
    EXPECT_FALSE(manager->session_descriptor("s1"));

    // A path of spaces is treated as no workspace, so no lease is taken.
    auto blank = prepare_project_context_session(app, state, "s2", "   ", std::nullopt, agents::AgentId::Codex);
    EXPECT_TRUE(blank.mcp_servers.empty());
    EXPECT_FALSE(blank.lease_acquired);
}

TEST_F(WiringFixture, DisabledProjectContextKeepsTheEndpointWithoutInstructions) {
    enabled = false;
    *state.mcp_bridge.lock() = std::make_shared<CountingBridge>();
    auto wiring = prepare_project_context_session(app, state, "s1", (dir / "project").string(), std::nullopt,
                                                  agents::AgentId::ClaudeCode);
    EXPECT_EQ(wiring.mcp_servers.size(), 1u);
    EXPECT_FALSE(wiring.instructions);
}

TEST_F(WiringFixture, DeliveriesAreBookedFromWhatTheComposerKept) {
    using F = pc::ContextFeature;
    std::vector<pc::Citation> const packet = {{"c1", {}, {}, {}, {}}, {"c2", {}, {}, {}, {}}, {"c3", {}, {}, {}, {}}};
    // Nothing was kept for ProjectContext, so there is no delivery to book, even though the packet
    // has citations and the bootstrap flag is set.
    EXPECT_FALSE(pending_project_context_delivery({{F::Recall, {}}}, {{F::Recall, 40}}, packet, true));
    // The composer kept c3 and c1, so c2 is left out and the others return in packet order, c1
    // then c3. Only the 120 characters of ProjectContext count; the 40 of Recall are not added.
    auto pending = pending_project_context_delivery({{F::ProjectContext, {"c3", "c1"}}, {F::Recall, {}}},
                                                    {{F::ProjectContext, 120}, {F::Recall, 40}}, packet, true);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->citations.size(), 2u);
    EXPECT_EQ(pending->citations[0].id, "c1");  // packet order
    EXPECT_EQ(pending->injected_chars, 120u);
    EXPECT_TRUE(pending->bootstrap_included);

    // Booking two citations from one prompt raises citation_turn_events by one, not two, and the
    // bootstrap flag marks s1 as having had the line.
    record_project_context_delivery(*manager, "s1", *pending);
    auto t = manager->telemetry();
    EXPECT_EQ(t.citation_turn_events, 1u);
    EXPECT_EQ(t.automatic_deliveries, 1u);
    EXPECT_EQ(t.automatic_chars, 120u);
    EXPECT_TRUE(manager->bootstrap_was_delivered("s1"));
}

}  // namespace
}  // namespace ravel::session
