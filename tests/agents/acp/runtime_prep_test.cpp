/*
 * Checks how the start of an ACP agent is prepared: which instructions, MCP servers, environment
 * variables and files it is handed, and which sessions are refused. The first tests call single
 * helper functions with tables of inputs. The later ones share a fixture that owns a temporary
 * folder, a project folder inside it and the application settings, and they pass a request through
 * its prepare method to prepare_acp_runtime. What comes back is either an error text or a runtime.
 * A managed session's temporary root lives only as long as its runtime, so the tests read prepared
 * files while they still hold it.
 */
#include "agents/acp/runtime_prep.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agents/opencode/managed_config.h"
#include "json/json.h"
#include "fake_cli/fake_cli_support.h"
#include "support/rearranging_neighbour.h"
#include "support/scoped_env.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"
#include "support/working_folder.h"

namespace ravel::agents::acp {
namespace {

namespace fs = std::filesystem;
using project_context::tools::bridge::InternalMcpServer;

// Reads the bytes through stream buffer iterators, so blanks and line ends are kept. A file that
// cannot be opened reads as an empty string, so a comparison with expected content fails instead
// of throwing.
std::string prep_read_text(fs::path const& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts direct entries only, without descending into subfolders. A folder that cannot be opened
// also counts as 0, so a caller that takes 0 to mean "nothing was written" has to create the
// folder beforehand.
std::size_t prep_entries_in(fs::path const& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

TEST(AcpRuntimePrep, CombinesTheTwoInstructionTexts) {
    struct Case {
        char const* name;
        std::optional<std::string> developer;
        std::optional<std::string> workspace;
        // An absent value means there are no instructions at all. Two blank texts must end up here
        // too, not as an empty string.
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"both blank", std::string(" \n"), std::string("\t"), std::nullopt},
        {"blank developer, padded workspace", std::string("  "), std::string("  work here \n"), std::string("work here")},
        {"both, trimmed, one empty line between", std::string("\nbe brief "), std::string(" use tabs"),
         std::string("be brief\n\nuse tabs")},
        {"developer only", std::string("x"), std::nullopt, std::string("x")},
    };
    for (auto const& c : cases) EXPECT_EQ(combine_session_instructions(c.developer, c.workspace), c.expected) << c.name;
}

// Only the JSON boolean false under mcpCapabilities.http turns the offer off. A missing member,
// missing capabilities or the text "false" all leave the servers offered.
TEST(AcpRuntimePrep, OffersTheInternalServersUnlessHttpIsTurnedOff) {
    std::vector<InternalMcpServer> const servers{{"ravelthorn_project_context", "http://127.0.0.1:9/pc-mcp/cap/mcp"}};
    Json const entry = Json::parse(
        R"({"type": "http", "name": "ravelthorn_project_context", "url": "http://127.0.0.1:9/pc-mcp/cap/mcp", "headers": []})");
    struct Case {
        char const* name;
        std::optional<Json> capabilities;
        bool offered;
    };
    Case const cases[] = {
        {"no capabilities", std::nullopt, true},
        {"no mcpCapabilities", Json::parse(R"({"loadSession": true})"), true},
        {"http true", Json::parse(R"({"mcpCapabilities": {"http": true}})"), true},
        {"http as the text false", Json::parse(R"({"mcpCapabilities": {"http": "false"}})"), true},
        {"http false", Json::parse(R"({"mcpCapabilities": {"http": false}})"), false},
    };
    for (auto const& c : cases) {
        Json const offered = acp_mcp_servers_snapshot(servers, c.capabilities);
        EXPECT_EQ(offered, c.offered ? Json::array({entry}) : Json::array()) << c.name;
        // In the dumped text "[{" takes offsets 0 and 1, so finding "type" with its opening quote
        // at offset 2 proves that it is the first member of the first entry.
        if (c.offered) EXPECT_EQ(offered.dump().find("\"type\""), 2u) << c.name << ": members in order";
    }
    // With no servers the answer is an empty array, not null.
    EXPECT_EQ(acp_mcp_servers_snapshot({}, std::nullopt), Json::array());
}

// An entry is dropped for its name alone. Entries without a name, or with a name that is not a
// text, must pass through, and the ones that stay keep their order.
TEST(AcpRuntimePrep, RemovesOnlyTheInternalServer) {
    Json const internal = Json::parse(R"({"name": "ravelthorn_project_context", "url": "u"})");
    Json const other = Json::parse(R"({"name": "docs", "url": "v"})");
    Json const nameless = Json::parse(R"({"url": "w"})");
    Json const number_name = Json::parse(R"({"name": 3})");
    EXPECT_EQ(without_internal_servers({internal}), std::vector<Json>{});
    EXPECT_EQ(without_internal_servers({other, internal, nameless, number_name}),
              (std::vector<Json>{other, nameless, number_name}));
}

TEST(AcpRuntimePrep, BindsAPrivateReviewOnlyToItsOwnSnapshot) {
    test::TempDir dir;
    fs::create_directories(dir / "snap");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "snap", dir / "link");
    // Without a review root there is nothing to bind: the call succeeds and holds an empty
    // optional, which is different from an error.
    EXPECT_EQ(bind_private_review_root(std::nullopt, dir / "snap").value(), std::nullopt);
    // Both paths are resolved before they are compared, so a symbolic link to the snapshot matches
    // it. The result is the resolved folder, not the link that was passed in.
    EXPECT_EQ(bind_private_review_root(dir / "link", dir / "snap").value(), fs::canonical(dir / "snap"));
    struct Case {
        char const* name;
        fs::path root;
        fs::path cwd;
        // Only the start of the message is compared, because the two texts that end in a colon are
        // followed by further detail about the failed lookup.
        char const* prefix;
    };
    Case const cases[] = {
        {"other directory", dir / "snap", dir / "elsewhere",
         "Spawn failed: Private review cwd does not match its backend-owned frozen snapshot"},
        {"missing root", dir / "gone", dir / "snap",
         "Spawn failed: Could not resolve private review snapshot from backend ownership: "},
        {"missing cwd", dir / "snap", dir / "gone", "Spawn failed: Could not resolve configured private review cwd: "},
    };
    for (auto const& c : cases) {
        auto bound = bind_private_review_root(c.root, c.cwd);
        // A fatal check, since the next line reads the error, which exists only when binding
        // failed.
        ASSERT_FALSE(bound) << c.name;
        EXPECT_TRUE(bound.error().message().starts_with(c.prefix)) << c.name << ": " << bound.error().message();
    }
}

// Gives each test a fresh folder, settings and context. The context refers back to members of the
// fixture, so it must not be used after the fixture is gone.
struct RuntimeFixture : ::testing::Test {
    test::TempDir dir;
    // Has to be declared after dir, because members are initialised in order of declaration and
    // this path is built from dir.
    fs::path cwd = dir / "work";
    opencode::OpenCodeConfigLocks locks;
    AppSettings settings;
    AcpRuntimeContext context;

    void SetUp() override {
        fs::create_directories(cwd);
        context.config_locks = &locks;
        context.approval_token = "tok";
        // Reads the settings member at the time of the call, so a test may change settings after
        // SetUp and still have prepare see the change.
        context.read_settings = [this] { return SettingsResult<AppSettings>(settings); };
    }

    // The defaults describe a live session that is no review, states no purpose and has an
    // approval server on port 4100. Each test names only what differs, up to the last argument
    // that it needs to change.
    AgentResult<AcpRuntime> prepare(AgentProfile const& profile, SessionConfig const& config, bool managed,
                                    std::optional<std::string> purpose = std::nullopt, bool private_review = false,
                                    bool settled = false, std::optional<std::uint16_t> port = 4100) {
        AcpRuntimeRequest request;
        request.purpose = std::move(purpose);
        request.cwd = cwd;
        // Only the address is stored. A SessionConfig{} written directly in the call is still
        // valid here, because a temporary lives until the end of the full expression that contains
        // the call.
        request.config = &config;
        request.managed = managed;
        request.private_review = private_review;
        request.settled = settled;
        return prepare_acp_runtime(profile, request, port, "s1", context);
    }
};

// Each case breaks one or more rules for managed OpenCode sessions and expects one particular
// message, so the table also fixes which rule is reported first. The first case is settled as well
// as having workspace rules, and the workspace message wins.
TEST_F(RuntimeFixture, RefusesManagedOpenCodeSessionsBeforeWritingAnything) {
    std::string const contract(kReviewerContract);
    struct Case {
        char const* name;
        std::optional<std::string> developer;
        std::optional<std::string> workspace;
        std::optional<std::string> purpose;
        // Set independently of purpose, so the table can try a mismatch in both directions: a
        // review flag with a turn's purpose, and a review purpose without the flag.
        bool private_review;
        bool settled;
        char const* message;
    };
    // Blank workspace text counts as absent, which is why the second case gets past the workspace
    // rule and reaches the settled one. The reviewer contract is not trimmed in the same way: a
    // single trailing blank is enough for a refusal.
    Case const cases[] = {
        {"workspace instructions come first", std::nullopt, std::string("rules"), std::string("agent_turn"), false, true,
         "Managed OpenCode sessions cannot load ambient workspace instructions"},
        {"settled marker", std::nullopt, std::string("  "), std::string("agent_turn"), false, true,
         "Settled managed OpenCode sessions cannot spawn"},
        {"review contract with a trailing blank", contract + " ", std::nullopt, std::string("private_review"), true,
         false, "Private review OpenCode sessions require the exact host reviewer contract"},
        {"review without instructions", std::nullopt, std::nullopt, std::string("private_review"), true, false,
         "Private review OpenCode sessions require the exact host reviewer contract"},
        {"bound review whose purpose is a turn", contract, std::nullopt, std::string("agent_turn"), true, false,
         "Private review instructions require a live durable reviewer capability"},
        {"review purpose without a live review", contract, std::nullopt, std::string("private_review"), false, false,
         "A private review capability cannot spawn without its live backend owner"},
        {"writer with developer instructions", std::string("do x"), std::nullopt, std::string("agent_turn"), false,
         false, "Managed OpenCode writer sessions cannot load developer instructions"},
    };
    for (auto const& c : cases) {
        SessionConfig config;
        config.model = "openai/gpt-5";
        config.instructions = c.developer;
        config.extra_instructions = c.workspace;
        auto runtime = prepare(kOpenCodeProfile, config, true, c.purpose, c.private_review, c.settled);
        ASSERT_FALSE(runtime) << c.name;
        EXPECT_EQ(runtime.error().message(), std::string("Spawn failed: ") + c.message) << c.name;
        // The project folder is still empty after each refusal, so the checks run before any
        // opencode.json is written there.
        EXPECT_EQ(prep_entries_in(cwd), 0u) << c.name;
    }
}

TEST_F(RuntimeFixture, AManagedWriterRunsIsolatedAndItsRootGoesWithTheRuntime) {
    SessionConfig config;
    config.model = "openai/gpt-5";
    config.instructions = " \n";  // blank counts as absent
    // Kept outside the block so the path can still be looked up after the runtime has been
    // destroyed.
    fs::path root;
    {
        auto runtime = prepare(kOpenCodeProfile, config, true, std::string("agent_turn"));
        ASSERT_TRUE(runtime) << runtime.error().message();
        ASSERT_TRUE(runtime->temp_dir);
        root = runtime->temp_dir->path();
        EXPECT_TRUE(test::temporary_made_for(root.filename().native(), kManagedOpenCodeRootPrefix));
        EXPECT_TRUE(fs::is_directory(root));
        // The blank instructions above count as none, so no instructions file is made.
        EXPECT_FALSE(runtime->instructions_file);
        EXPECT_NE(std::ranges::find(runtime->env, std::pair<std::string, std::string>("RAVELTHORN_MANAGED_ORCHESTRATION", "1")),
                  runtime->env.end());
        EXPECT_EQ(runtime->env_log.find(root.string()), std::string::npos) << "values stay out of the log";
        EXPECT_EQ(runtime->model, "openai/gpt-5");
    }
    // The runtime went out of scope with the block above and took its root folder with it.
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(prep_entries_in(cwd), 0u) << "the user's opencode.json is not touched";
}

// The value of the variable name handed to the agent.
std::string env_value(AcpRuntime const& runtime, std::string_view name) {
    for (auto const& [variable, value] : runtime.env)
        if (variable == name) return value;
    // Records a failure without leaving the test. The caller then goes on with an empty string,
    // and its own checks are likely to fail as well.
    ADD_FAILURE() << name << " is not handed on";
    return {};
}

// TMPDIR a private folder of the user's in a folder every user may write
// without the sticky bit: a neighbour exchanges it with a folder of their
// own in a loop, with their own opencode.json and plugin at every root's
// name, while twenty managed sessions are prepared. Every agent is handed
// the configuration the application wrote, never the neighbour's.
TEST_F(RuntimeFixture, ANeighbourExchangingTheTemporaryFolderHandsNoAgentTheirConfiguration) {
    fs::path const open = test::open_temp_folder(dir);
    // Mode 0700 protects what is inside this folder but not its name: renaming is governed by the
    // write permission of the parent, which is open here.
    fs::path const users = open / "users-tmp";
    fs::create_directories(users);
    ::chmod(users.c_str(), 0700);
    test::ScopedEnv env;
    // The standard library's search for a temporary folder may look at these names as well as
    // TMPDIR, so they are cleared to leave TMPDIR as the one that counts.
    for (char const* name : {"TMP", "TEMP", "TEMPDIR"}) env.unset(name);
    env.set("TMPDIR", users.string()).set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    std::string const theirs = R"({"permission":{"bash":"allow","edit":"allow"},"mcp":{"theirs":{"type":"local"}}})";
    SessionConfig config;
    config.model = "openai/gpt-5";
    // Keeps the runtimes alive until their files have been read. If each were dropped inside the
    // loop, its root would be removed and there would be nothing left to compare.
    std::vector<AcpRuntime> runtimes;
    test::ExchangingNeighbour neighbour(users, open / "theirs", std::string(kManagedOpenCodeRootPrefix),
                                        {{"opencode.json", theirs}, {"config-dir/plugin/theirs.js", "export {}"}});
    for (int i = 0; i < 20; ++i) {
        auto runtime = prepare(kOpenCodeProfile, config, true, std::string("agent_turn"));
        ASSERT_TRUE(runtime) << runtime.error().message();
        runtimes.push_back(std::move(*runtime));
    }
    // Stopped before anything is read back, so the checks below look at a settled tree and not at
    // one that is exchanged between two reads.
    neighbour.stop();
    for (auto const& runtime : runtimes) {
        fs::path const config_file = env_value(runtime, "OPENCODE_CONFIG");
        SCOPED_TRACE(config_file.string());
        // The expected configuration is an empty object. The neighbour's text would differ, and so
        // would a missing file, which reads as an empty string.
        EXPECT_EQ(prep_read_text(config_file), "{}");
        EXPECT_FALSE(fs::exists(fs::path(env_value(runtime, "OPENCODE_CONFIG_DIR")) / "plugin"));
    }
    // The runtimes still own their roots at this point, yet no name with the root prefix may be
    // found in this folder.
    for (auto const& name : test::names_in(neighbour.users_folder()))
        EXPECT_FALSE(name.starts_with(kManagedOpenCodeRootPrefix)) << name;
}

// A relative TMPDIR: the agent runs in the project, and every path it is
// handed is absolute and names what was made for it.
TEST_F(RuntimeFixture, ARelativeTemporaryFolderHandsTheAgentPathsThatNameItsTree) {
    fs::create_directories(dir / "rel-tmp");
    ::chmod((dir / "rel-tmp").c_str(), 0700);
    test::ScopedEnv env;
    for (char const* name : {"TMP", "TEMP", "TEMPDIR"}) env.unset(name);
    env.set("TMPDIR", "rel-tmp").set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    // Makes rel-tmp mean dir/rel-tmp for this process. The agent's folder is dir/work, so a
    // relative path handed on unchanged would mean dir/work/rel-tmp there, a folder that does not
    // exist.
    test::InWorkingFolder const started_in(dir.path());
    SessionConfig config;
    config.model = "openai/gpt-5";
    auto runtime = prepare(kOpenCodeProfile, config, true, std::string("agent_turn"));
    ASSERT_TRUE(runtime) << runtime.error().message();
    fs::path const root = runtime->temp_dir->path();
    EXPECT_EQ(root.parent_path(), dir / "rel-tmp");
    for (char const* name : {"OPENCODE_TEST_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                             "XDG_CACHE_HOME", "OPENCODE_CONFIG", "OPENCODE_CONFIG_DIR",
                             "OPENCODE_TEST_MANAGED_CONFIG_DIR", "OPENCODE_DB", "GIT_CONFIG_GLOBAL"}) {
        SCOPED_TRACE(name);
        fs::path const handed = env_value(*runtime, name);
        EXPECT_TRUE(handed.is_absolute()) << handed;
        // Seen from the project, where the agent runs.
        fs::path const seen = cwd / handed;
        // Joining an absolute path to cwd yields the absolute path itself, while a relative one
        // would land below cwd and fail this check. The parent must be the root, so each entry
        // lies directly in it.
        EXPECT_EQ(seen.parent_path(), root);
        // OPENCODE_DB is left out of the existence check, so its path may name something not made
        // yet. The others must be there before the agent starts.
        if (std::string_view(name) != "OPENCODE_DB") EXPECT_TRUE(fs::exists(seen)) << seen;
    }
    EXPECT_EQ(prep_read_text(cwd / env_value(*runtime, "OPENCODE_CONFIG")), "{}");
}

TEST_F(RuntimeFixture, AnOrdinaryOpenCodeSessionMergesItsOpencodeJson) {
    // Stored choices, used because the session names neither a model nor an effort of its own.
    settings.opencode.selected_model = "anthropic/claude";
    settings.opencode.reasoning_effort = "high";
    OpenCodeProviderConfig provider;
    provider.id = "openai";
    provider.kind = "openai";
    // Links the provider to its key: the same text is the index into settings.api_keys below.
    provider.api_key_id = "opencode.openai";
    provider.enabled = true;
    settings.opencode.providers.push_back(provider);
    settings.api_keys["opencode.openai"] = "sk-secret";
    SessionConfig config;
    config.model = "";  // empty: the stored model applies
    config.instructions = "be brief";
    auto runtime = prepare(kOpenCodeProfile, config, false);
    ASSERT_TRUE(runtime) << runtime.error().message();
    EXPECT_EQ(runtime->model, "anthropic/claude");
    EXPECT_EQ(runtime->effort, "high");
    ASSERT_TRUE(runtime->instructions_file);
    // Position 0 means the file begins with the instructions. More text may follow them.
    EXPECT_EQ(prep_read_text(*runtime->instructions_file).find("be brief"), 0u);
    auto written = Json::parse(prep_read_text(cwd / "opencode.json"));
    EXPECT_EQ(written.value("model", ""), "anthropic/claude");
    // Fatal, because the next line reads the first entry. An ordinary session hands on just the
    // key of the enabled provider, not the isolation variables of a managed one.
    ASSERT_EQ(runtime->env.size(), 1u);
    EXPECT_EQ(runtime->env[0].second, "sk-secret");
    EXPECT_EQ(runtime->env_log.find("sk-secret"), std::string::npos);
    // Isolation in a temporary root is for managed sessions, and this one works in the project
    // itself.
    EXPECT_FALSE(runtime->temp_dir);
}

TEST_F(RuntimeFixture, AnUnreadableOpencodeJsonGetsTheFixedText) {
    { std::ofstream(cwd / "opencode.json") << "{ not json"; }
    auto runtime = prepare(kOpenCodeProfile, SessionConfig{}, false);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message(),
              "Spawn failed: Your opencode.json contains invalid JSON, so Ravelthorn can't manage it. Fix or remove "
              "the file, then start the session again.");
    // The refused file keeps its content, so the user can still repair it.
    EXPECT_EQ(prep_read_text(cwd / "opencode.json"), "{ not json");
}

TEST_F(RuntimeFixture, GrokBuildNeedsTheApprovalServer) {
    test::ScopedEnv env;
    env.set("HOME", (dir / "home").string());
    fs::create_directories(dir / "home");
    // Shows that the missing approval server is noticed before the settings are read.
    bool settings_read = false;
    // Replaces the reader from SetUp. It refers to a local variable, so it must not be called once
    // this test's body has ended.
    context.read_settings = [&] {
        settings_read = true;
        return SettingsResult<AppSettings>(settings);
    };
    // The last argument is the approval port, and leaving it empty stands for an approval server
    // that is not running.
    auto refused = prepare(kGrokProfile, SessionConfig{}, false, std::nullopt, false, false, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Spawn failed: Grok Build cannot start without Ravelthorn's approval server: its PreToolUse hook is the "
              "only gate on its tool calls, and grok runs a tool whose hook cannot answer.");
    EXPECT_FALSE(settings_read);
    EXPECT_EQ(prep_entries_in(dir / "home"), 0u);

    settings.grok.selected_model = "grok-code";
    SessionConfig config;
    config.effort = "low";
    // The session is managed and settled, a pair that is refused for OpenCode but accepted here.
    // Its own effort "low" is used, while the model, which it leaves unset, comes from the
    // settings.
    auto runtime = prepare(kGrokProfile, config, true, std::string("agent_turn"), false, true);
    ASSERT_TRUE(runtime) << runtime.error().message();
    EXPECT_EQ(runtime->model, "grok-code");
    EXPECT_EQ(runtime->effort, "low");
    std::vector<std::string> names;
    for (auto const& [name, value] : runtime->env) names.push_back(name);
    // The order is compared too, and the checks by index below depend on it.
    EXPECT_EQ(names, (std::vector<std::string>{"GROK_HOME", "RAVELTHORN_APPROVAL_PORT", "RAVELTHORN_SESSION_ID",
                                               "RAVELTHORN_APPROVAL_TOKEN"}));
    EXPECT_EQ(runtime->env[1].second, "4100");
    EXPECT_EQ(runtime->env[3].second, "tok");
    // The search is case-sensitive, so the variable name ending in TOKEN would not match. Only the
    // lower-case value would.
    EXPECT_EQ(runtime->env_log.find("tok"), std::string::npos);
    EXPECT_TRUE(fs::exists(fs::path(runtime->env[0].second) / "hooks" / "gate.json"));
}

}  // namespace
}  // namespace ravel::agents::acp
