/*
 * Tests how a hook call is matched to a session and when a call to the application's own tools may
 * skip the user's approval. The session lookup runs against in-memory state. The approval decision
 * is fed a session, its roots, a server descriptor and a capability scope directly, and answers
 * with nothing to approve or with a reason to refuse. Root comparison and the extraction of a
 * capability from an endpoint URL, which supply the pieces such a decision compares, are tested on
 * their own.
 */
#include "approval/server/session_resolution.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app_state/app_state.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace ravel::approval {
namespace {

using project_context::tools::bridge::InternalMcpServer;

TEST(SessionResolution, FindsTheSessionOfAHookCall) {
    test::FakeShell shell;
    TaskPool pool{TaskPool::Options{.name = "resolve"}};
    CommandContext app{shell, pool};
    auto state = std::make_shared<AppState>(nullptr);
    EXPECT_EQ(find_wexel_session_id(app, "s1", std::nullopt, std::nullopt), std::nullopt);  // no state yet
    shell.states().manage(state);
    // s2 and s3 share a project path on purpose, so that a lookup by working directory finds two
    // candidates there.
    for (auto [id, path] : {std::pair{"s1", "/p/one"}, std::pair{"s2", "/p/shared"}, std::pair{"s3", "/p/shared"}}) {
        SessionInfo info;
        info.id = id;
        info.project_path = path;
        state->sessions.lock()->emplace(id, info);
    }
    // "hidden" has a mode but no entry in the session map; the hook's id is accepted on that
    // evidence alone.
    state->session_modes.lock()->emplace("hidden", agents::SessionMode::Normal);
    state->cli_session_ids.lock()->emplace("s2", "cli-2");

    using O = std::optional<std::string>;
    // The hook's id is tried first, then the CLI id, then the working directory, and an unknown
    // value falls through to the next: "gone" with "cli-2" gives s2. The directory must match
    // exactly and belong to one session, so "/p/one/" and "/p/shared" give nothing.
    struct Case {
        O hook, cli, cwd, want;
    } const cases[] = {
        {"s1", {}, {}, "s1"},
        {"hidden", {}, {}, "hidden"},
        {"gone", "cli-2", {}, "s2"},
        {{}, {}, "/p/one", "s1"},
        {{}, {}, "/p/one/", {}},
        {{}, {}, "/p/shared", {}},
        {{}, "cli-unknown", "/p/one", "s1"},
        {{}, {}, {}, {}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(find_wexel_session_id(app, c.hook, c.cli, c.cwd), c.want)
            << c.hook.value_or("-") << " " << c.cli.value_or("-") << " " << c.cwd.value_or("-");
    pool.shutdown();
}

TEST(SessionResolution, ApprovesOwnToolsOnlyWithTheSessionsOwnCapability) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "proj");
    // The link gives the project directory a second spelling, which the last case below must
    // resolve to the same root.
    std::filesystem::create_directory_symlink(dir / "proj", dir / "link");
    std::string const proj = (dir / "proj").string();
    std::string const tool = "mcp__ravelthorn_project_context__ravelthorn_project_context_query";
    InternalMcpServer const server{"ravelthorn_project_context", "http://127.0.0.1:9/pc-mcp/cap"};
    McpCapabilityScope const scope{"s1", "pkey", "wkey", proj, ""};
    std::vector<std::string> const roots = {proj};

    // The first row is approved, and each refused row departs from it in one input, which ties the
    // reason to a single check. Tool names are trimmed and also accepted without the "mcp__"
    // prefix. A blank id and the literal id "unknown" are unresolved even when roots are given. An
    // empty last scope field sets no workspace limit, while "/elsewhere" there is refused.
    struct Case {
        std::string tool;
        std::string session;
        std::vector<std::string> roots;
        bool enabled;
        std::optional<InternalMcpServer> descriptor;
        std::optional<McpCapabilityScope> scope;
        std::optional<std::string> want;
    } const cases[] = {
        {tool, "s1", roots, true, server, scope, std::nullopt},
        {" ravelthorn_project_context_report ", "s1", roots, true, server, scope, std::nullopt},
        {"Bash", "s1", roots, true, server, scope, "not-internal-tool"},
        {tool, "s1", roots, false, server, scope, "project-context-disabled"},
        {tool, "unknown", roots, true, server, scope, "session-unresolved"},
        {tool, "  ", roots, true, server, scope, "session-unresolved"},
        {tool, "s1", {}, true, server, scope, "session-not-live"},
        {tool, "s1", roots, true, std::nullopt, scope, "no-internal-server"},
        {tool, "s1", roots, true, InternalMcpServer{"other", server.url}, scope, "foreign-server-name"},
        {tool, "s1", roots, true, server, std::nullopt, "capability-unresolved"},
        {tool, "s1", roots, true, server, McpCapabilityScope{"s2", "pkey", "wkey", proj, ""}, "cross-session-capability"},
        {tool, "s1", roots, true, server, McpCapabilityScope{"s1", " ", "wkey", proj, ""}, "scope-unresolved"},
        {tool, "s1", roots, true, server, McpCapabilityScope{"s1", "pkey", "wkey", "/elsewhere", ""},
         "cross-project-capability"},
        {tool, "s1", roots, true, server, McpCapabilityScope{"s1", "pkey", "wkey", proj, "/elsewhere"},
         "cross-workspace-capability"},
        {tool, "s1", {(dir / "link").string()}, true, server, McpCapabilityScope{"s1", "pkey", "wkey", proj + "/", ""},
         std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(internal_tool_decision(c.tool, c.session, c.roots, c.enabled, c.descriptor, c.scope), c.want)
            << c.tool << " " << c.want.value_or("approve");
}

TEST(SessionResolution, ComparesRootsByTextThenByCanonicalPath) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directory_symlink(dir / "a", dir / "b");
    std::string const a = (dir / "a").string();
    EXPECT_TRUE(same_root(a, a + "/"));
    EXPECT_TRUE(same_root(a, (dir / "b").string()));
    // A directory that does not exist has no canonical path, so the text decides, after trailing
    // separators are dropped.
    EXPECT_TRUE(same_root("/no/such/dir", "/no/such/dir//"));
    EXPECT_FALSE(same_root("/no/such/dir", "/no/such/other"));
    EXPECT_FALSE(same_root("/", "/"));  // nothing left after the separators go
}

TEST(SessionResolution, TakesTheCapabilityOutOfAnEndpointUrl) {
    // The capability follows the last "/pc-mcp/" and ends at the next "/", "?" or "#":
    // "/pc-mcp/a/pc-mcp/b?x" gives "b". An empty one counts as absent.
    struct Case {
        std::string_view url;
        std::optional<std::string_view> want;
    } const cases[] = {
        {"http://127.0.0.1:9/pc-mcp/abc", "abc"},   {"http://h/pc-mcp/abc/tools?x", "abc"},
        {"http://h/pc-mcp/abc#f", "abc"},           {"http://h/pc-mcp/a/pc-mcp/b?x", "b"},
        {"http://h/pc-mcp/", std::nullopt},         {"http://h/pc-mcp/?x", std::nullopt},
        {"http://h/mcp/abc", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(capability_from_url(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace ravel::approval
