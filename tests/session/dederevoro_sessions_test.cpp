#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "session/dederevoro_sessions.h"
#include "project_context/hidden_turn_sessions.h"
#include "core/temp_directory.h"
#include "helper_agents_fixture.h"
#include "storage/session_store.h"
#include "support/neighbours_entries.h"
#include "support/stranded_temporaries.h"
#include "support/strangers.h"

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
    EXPECT_TRUE(test::temporary_made_for(folder.filename().native(), "ravelthorn-response-only-"));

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

// Whether the entry at path is still the one planted, as lstat saw it then.
bool stands_as(struct stat const& planted, fs::path const& path) {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && now.st_ino == planted.st_ino && now.st_mode == planted.st_mode &&
           now.st_uid == planted.st_uid;
}

// What a neighbour planted at the isolated root's name (a link to a folder of
// the user's that holds a folder named by the session id, a link to a file,
// a dangling link, the neighbour's folder, file or pipe) is refused before
// anything is removed, and left with all it leads to: a helper without an
// isolated workspace still starts, one with it is refused by the root's name.
TEST_F(DederevoroTest, AnIsolatedRootThatIsNoneOfTheUsersIsLeftWithAllItLeadsTo) {
    fs::path const root = dir / "tmp" / std::string(kIsolatedDederevoroRoot);
    for (auto const& entry : test::kNeighboursEntries) {
        SCOPED_TRACE(entry.name);
        fs::path const users_dir = dir / "users";
        fs::remove_all(users_dir);
        fs::remove_all(dir / "users.txt");
        test::UsersFolder const users(users_dir, {{std::string(kLowerId) + "/notes.txt", test::kStrangersText},
                                                  {std::string(kUpperId) + "/notes.txt", test::kStrangersText}});
        test::write_text(dir / "users.txt", test::kStrangersText);
        fs::remove_all(root);  // the last row's entry; a link goes, never followed
        if (!entry.plant(root, users.path(), dir / "users.txt", dir / "made-by-a-link")) GTEST_SKIP();
        struct stat planted {};
        ASSERT_EQ(::lstat(root.c_str(), &planted), 0);

        cleanup_isolated_dederevoro_workspace(kLowerId);
        auto made = create_isolated_dederevoro_workspace(kUpperId);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), "Could not create isolated helper root: " + root.string() + " " + entry.why);
        EXPECT_TRUE(stands_as(planted, root));
        EXPECT_TRUE(users.untouched());
        EXPECT_EQ(test::read_text(dir / "users.txt"), test::kStrangersText);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "made-by-a-link")));
    }

    // The helper the id asks for, without an isolated workspace, as a user
    // starts one: the id's folder of the user's stays where the link leads.
    fs::remove(root);
    test::UsersFolder const users(dir / "users-2", {{std::string(kLowerId) + "/notes.txt", test::kStrangersText}});
    fs::create_directory_symlink(users.path(), root);
    auto r = request(/*isolated=*/false, /*response_only=*/true);
    r.requested_session_id = kLowerId;
    auto created = create_dederevoro_session(*app, *state, r, *adapters);
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(close_dederevoro_session(*app, *state, kLowerId));
    EXPECT_TRUE(users.untouched());
    EXPECT_TRUE(fs::is_symlink(root));
}

// The isolated root exchanged with a link to a folder of the user's that
// holds a folder named by the session id, again and again, while workspaces
// are made and cleaned: nothing where the link leads is made or removed.
TEST_F(DederevoroTest, AnIsolatedRootExchangedWithALinkLeadsNoRemovalElsewhere) {
    fs::path const root = dir / "tmp" / std::string(kIsolatedDederevoroRoot);
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
    test::UsersFolder const users(dir / "users", {{std::string(kLowerId) + "/notes.txt", test::kStrangersText}});
    {
        test::FolderSwapper const swapper(root, users.path());
        for (int round = 0; round < 300; ++round) {
            (void)create_isolated_dederevoro_workspace(kLowerId);
            cleanup_isolated_dederevoro_workspace(kLowerId);
        }
        EXPECT_GT(swapper.swaps(), 0u);
    }
    EXPECT_TRUE(users.untouched());
}

}  // namespace
}  // namespace ravel::session
