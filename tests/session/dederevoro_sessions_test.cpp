#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "session/dederevoro_sessions.h"
#include "project_context/hidden_turn_sessions.h"
#include "core/temp_directory.h"
#include "helper_agents_fixture.h"
#include "storage/session_store.h"

namespace ravel::session {
namespace {

namespace fs = std::filesystem;
using test::helper_agents::HelperAgentsFixture;

constexpr char kUpperId[] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr char kLowerId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(DederevoroIds, RequestedIdsAreNormalisedOrRefused) {
    struct Case {
        std::optional<std::string> requested;
        std::optional<std::string> want;  // none: refused
    };
    Case const cases[] = {
        {kUpperId, kLowerId},
        {"0f8fad5bd9cb469fa16570867728950e", kLowerId},
        {"", std::nullopt},
        {"not-a-uuid", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.requested.value_or("<none>"));
        auto got = resolve_dederevoro_session_id(c.requested);
        if (!c.want) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "requestedSessionId must be a valid UUID");
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *c.want);
        }
    }
    auto fresh = resolve_dederevoro_session_id(std::nullopt);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 36u);
    EXPECT_FALSE(dederevoro_model_override("  \t"));
    EXPECT_EQ(dederevoro_model_override(" opus "), "opus");
}

struct DederevoroTest : HelperAgentsFixture {
    DederevoroRequest request(bool isolated = false, bool response_only = true) {
        DederevoroRequest r;
        r.project_path = (dir / "project").string();
        r.model = " ";
        r.system_prompt = "You write specs.";
        r.isolated_workspace = isolated;
        r.response_only = response_only;
        return r;
    }
    bool published(std::string const& id) { return state->process_handles.lock()->contains(id); }
};

TEST_F(DederevoroTest, ResponseOnlyHelperStartsHiddenAndClosesWithProof) {
    state->approval_state = std::make_shared<ApprovalServerState>();
    auto r = request();
    r.requested_session_id = kUpperId;
    auto created = create_dederevoro_session(*app, *state, r, *adapters);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(*created, kLowerId);

    // Hidden: no record, no row, but a published process, Plan mode and marks.
    EXPECT_FALSE(state->sessions.lock()->contains(kLowerId));
    auto row = get_session_workspace_info(*state->db, kLowerId);
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
    EXPECT_TRUE(published(kLowerId));
    EXPECT_EQ(state->session_modes.lock()->at(kLowerId), agents::SessionMode::Plan);
    EXPECT_TRUE(project_context::is_hidden_turn_session(*state, kLowerId));
    EXPECT_TRUE(state->approval_state->is_response_only(kLowerId));
    fs::path folder;
    {
        auto folders = state->dederevoro_sidecars.lock();
        ASSERT_TRUE(folders->contains(kLowerId));
        folder = folders->at(kLowerId)->path();
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(folder.filename().string().starts_with("ravelthorn-response-only-"));

    auto configs = claude->configs();
    ASSERT_EQ(configs.size(), 1u);
    auto const& c = configs[0];
    EXPECT_EQ(c.session_name, "DedeRevoro");
    EXPECT_EQ(c.instructions, "You write specs.");
    EXPECT_FALSE(c.model);  // blank model: the CLI's default
    EXPECT_EQ(c.project_path, r.project_path);
    EXPECT_EQ(c.workspace_path, folder.string());
    EXPECT_TRUE(c.internal_mcp_servers.empty());
    EXPECT_FALSE(c.exact_resume);
    EXPECT_TRUE(c.no_internal_tools);
    EXPECT_FALSE(c.isolated_workspace);
    EXPECT_TRUE(c.response_only);

    // The same id cannot be started twice while the helper lives.
    auto again = create_dederevoro_session(*app, *state, r, *adapters);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "A session with the requested id already exists");

    ASSERT_TRUE(close_dederevoro_session(*app, *state, kLowerId));
    EXPECT_FALSE(published(kLowerId));
    EXPECT_GE(claude->shutdowns.load(), 1);
    EXPECT_FALSE(project_context::is_hidden_turn_session(*state, kLowerId));
    EXPECT_FALSE(state->session_modes.lock()->contains(kLowerId));
    EXPECT_FALSE(state->approval_state->is_response_only(kLowerId));
    EXPECT_FALSE(fs::exists(folder));

    auto twice = close_dederevoro_session(*app, *state, kLowerId);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), std::string("Session ") + kLowerId + " is not positively owned by DedeRevoro");
}

TEST_F(DederevoroTest, OrdinarySessionIdsAreRefusedBothWays) {
    SessionInfo ordinary;
    ordinary.id = kLowerId;
    state->sessions.lock()->insert_or_assign(kLowerId, ordinary);
    auto r = request();
    r.requested_session_id = kLowerId;
    auto created = create_dederevoro_session(*app, *state, r, *adapters);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "A session with the requested id already exists");
    auto closed = close_dederevoro_session(*app, *state, kLowerId);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(),
              std::string("Session ") + kLowerId + " is an ordinary application session, not a DedeRevoro session");
    EXPECT_TRUE(claude->configs().empty());
}

TEST_F(DederevoroTest, AgentWithoutDeveloperInstructionsIsRefusedBeforeAnyFolder) {
    auto r = request(/*isolated=*/true);
    r.agent_id = agents::AgentId::OpenCode;
    r.requested_session_id = kLowerId;
    auto created = create_dederevoro_session(*app, *state, r, *adapters);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(),
              "OpenCode cannot host a DedeRevoro session \u2014 developer instructions are not supported");
    EXPECT_FALSE(fs::exists(dir / "tmp" / std::string(kIsolatedDederevoroRoot) / kLowerId));
    EXPECT_FALSE(project_context::is_hidden_turn_session(*state, kLowerId));
}

TEST_F(DederevoroTest, FailedStartsLeaveNothingBehind) {
    // A spawn that fails: the error as it stands, every mark cleared.
    claude->spawn_error = "no CLI today";
    auto r = request();
    r.requested_session_id = kLowerId;
    auto failed = create_dederevoro_session(*app, *state, r, *adapters);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Spawn failed: no CLI today");
    EXPECT_FALSE(project_context::is_hidden_turn_session(*state, kLowerId));
    EXPECT_FALSE(state->dederevoro_sidecars.lock()->contains(kLowerId));

    // A process that is gone before publication is torn down, never published.
    claude->spawn_error.reset();
    claude->running = false;
    auto exited = create_dederevoro_session(*app, *state, r, *adapters);
    ASSERT_FALSE(exited);
    EXPECT_EQ(exited.error(), "DedeRevoro process exited during startup");
    EXPECT_FALSE(published(kLowerId));
    EXPECT_TRUE(state->recovery_processes.with([](auto const& parked) { return parked.empty(); }));
    EXPECT_FALSE(project_context::is_hidden_turn_session(*state, kLowerId));
    EXPECT_EQ(claude->shutdowns.load(), 1);
}

TEST_F(DederevoroTest, IsolatedCodexHelperIsLockedReadOnlyAndItsFolderGoesOnClose) {
    auto r = request(/*isolated=*/true, /*response_only=*/false);
    r.agent_id = agents::AgentId::Codex;
    r.project_path = (dir / "missing-project").string();  // not checked for an isolated helper
    r.requested_session_id = kLowerId;
    auto created = create_dederevoro_session(*app, *state, r, *adapters);
    ASSERT_TRUE(created) << created.error();
    fs::path const workspace = dir / "tmp" / std::string(kIsolatedDederevoroRoot) / kLowerId;
    EXPECT_TRUE(fs::is_directory(workspace));
    auto configs = codex->configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].project_path, workspace.string());
    EXPECT_FALSE(configs[0].workspace_path);
    EXPECT_TRUE(configs[0].isolated_workspace);
    EXPECT_EQ(codex->recorded(), (std::vector<std::string>{"set_codex_policy:read-only"}));
    EXPECT_FALSE(state->hidden_session_workspaces.lock()->contains(kLowerId));

    ASSERT_TRUE(close_dederevoro_session(*app, *state, kLowerId));
    EXPECT_FALSE(fs::exists(workspace));
}

TEST_F(DederevoroTest, ProjectFolderHelperIsAHiddenWriterUntilClosed) {
    fs::create_directories(dir / "project");
    auto r = request(/*isolated=*/false, /*response_only=*/false);
    r.requested_session_id = kLowerId;
    auto created = create_dederevoro_session(*app, *state, r, *adapters);
    ASSERT_TRUE(created) << created.error();
    {
        auto writers = state->hidden_session_workspaces.lock();
        ASSERT_TRUE(writers->contains(kLowerId));
        EXPECT_EQ(writers->at(kLowerId), fs::canonical(dir / "project"));
    }
    ASSERT_TRUE(close_dederevoro_session(*app, *state, kLowerId));
    EXPECT_FALSE(state->hidden_session_workspaces.lock()->contains(kLowerId));

    r.project_path = (dir / "absent").string();
    auto missing = create_dederevoro_session(*app, *state, r, *adapters);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Could not resolve repository writer path ")) << missing.error();
}

}  // namespace
}  // namespace ravel::session
