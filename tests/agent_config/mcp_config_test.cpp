/*
 * Pins how MCP server entries are read, built, changed on disk and merged across agents. Entries
 * are first parsed and built purely in memory. The fixture tests then save, rename, delete and
 * list against a home file for the global scope and .mcp.json in a project for the project scope,
 * reading the files back after each step. Their steps share one file, so every expected order
 * rests on the calls before it. The last test merges discovered servers without touching a file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent_config/mcp_config.h"
#include "agent_config/project_mcp_servers.h"
#include "json/read.h"
#include "worktree/worktree_fixture.h"

namespace ravel::agent_config {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Gives the keys in document order, so comparing the vector shows a moved entry as well as a
// missing one.
std::vector<std::string> server_names(fs::path const& file) {
    std::vector<std::string> out;
    auto doc = Json::parse(read_text(file));
    for (auto it = doc["mcpServers"].begin(); it != doc["mcpServers"].end(); ++it) out.push_back(it.key());
    return out;
}

// One entry per letter, each reaching a different rule; a malformed entry still yields a server,
// so seven entries give seven results.
TEST(McpConfig, ReadsEveryEntryWithItsTransport) {
    auto servers = parse_servers(Json::parse(R"({
        "a": {"type": "streamable-http", "url": "u"},
        "b": {"command": "x", "url": "u", "args": [1, "a", null, "b"], "env": {"K": "v", "N": 3}},
        "c": {"url": "http://h"},
        "d": {},
        "e": {"command": null},
        "f": 7,
        "g": {"type": "sse", "url": "s", "headers": {"H": "1"}}
    })"), "global");
    ASSERT_EQ(servers.size(), 7u);
    std::vector<std::string> types;
    for (auto const& s : servers) types.push_back(s.server_type);
    // An unrecognised type falls back to stdio even with a url ("a"), while a missing type is
    // inferred: a command wins over a url ("b"), a url alone means http ("c"), and neither means
    // stdio ("d"). The bare number "f" also reads as stdio.
    EXPECT_EQ(types, (std::vector<std::string>{"stdio", "stdio", "http", "stdio", "stdio", "stdio", "sse"}));
    // Elements that are not strings are dropped, not converted: [1, "a", null, "b"] keeps "a" and
    // "b", and the env member N with the number 3 goes the same way.
    EXPECT_EQ(servers[1].args, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(servers[1].env, (std::map<std::string, std::string>{{"K", "v"}}));
    // A JSON null counts as an absent command, not as an empty string.
    EXPECT_EQ(servers[4].command, std::nullopt);
    // Written out, absent members appear as null instead of being left out, so a reader can rely
    // on all eight keys.
    EXPECT_EQ(json::write(servers[3]), Json::parse(R"({"name":"d","scope":"global","serverType":"stdio","command":null,
        "args":null,"env":null,"url":null,"headers":null})"));
    // A value that is not an object gives an empty list, not an error.
    EXPECT_TRUE(parse_servers(Json::array(), "project").empty());
}

TEST(McpConfig, BuildsOnlyTheTransportsMembers) {
    // The aggregate is positional: name, scope, type, command, args, env, url, headers. For stdio
    // the empty args and env are left out, and the url and headers are ignored although set.
    McpServerConfig stdio{"s", "project", "stdio", "npx", std::vector<std::string>{}, std::map<std::string, std::string>{},
                          "http://ignored", std::map<std::string, std::string>{{"H", "1"}}};
    EXPECT_EQ(dump_json(build_server_json(stdio)), R"({"command":"npx"})");
    // For http the command and args are ignored, but the url is written even when empty.
    McpServerConfig http{"h", "project", "http", "ignored", std::vector<std::string>{"x"}, std::nullopt, "", std::nullopt};
    EXPECT_EQ(dump_json(build_server_json(http)), R"({"type":"http","url":""})");
    // An unknown transport is built like stdio: its type is not written, the absent command is
    // skipped, and the non-empty args and env are kept.
    McpServerConfig other{"o", "project", "websocket", std::nullopt, std::vector<std::string>{"a"},
                          std::map<std::string, std::string>{{"K", "v"}}, std::nullopt, std::nullopt};
    EXPECT_EQ(dump_json(build_server_json(other)), R"({"args":["a"],"env":{"K":"v"}})");
}

using McpFiles = test::StateFixture;

// The steps run on one file, so inserting or reordering a call changes every later expectation.
// The "extra" member and the nested mcpServers under "projects" are there to show what an edit
// must leave alone.
TEST_F(McpFiles, SaveRenameDeleteKeepOrderAndOtherMembers) {
    fs::path const global = dir / "home/.claude.json";
    write_text(global, R"({"numStartups": 3, "mcpServers": {"a": {"command": "a", "extra": true}, "b": {"url": "b"},
        "c": {"command": "c"}}, "projects": {"/x": {"mcpServers": {"p": {}}}}})");
    ::chmod(global.c_str(), 0600);
    auto server = [](std::string name, std::string scope) {
        return McpServerConfig{std::move(name), std::move(scope), "stdio", "new", std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt};
    };
    // Saving an existing name replaces the value where it stands; a new name, such as "z" below,
    // goes to the end.
    ASSERT_TRUE(save_mcp_server(*state, global, std::nullopt, server("b", "global")));
    EXPECT_EQ(server_names(global), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_TRUE(save_mcp_server(*state, global, std::nullopt, server("z", "global")));
    EXPECT_EQ(server_names(global), (std::vector<std::string>{"a", "b", "c", "z"}));

    ASSERT_TRUE(rename_mcp_server(*state, global, std::nullopt, "a", "d", "global"));
    // A rename removes the old key by moving the last entry into its place, then appends the new
    // one: a,b,c,z becomes z,b,c and then z,b,c,d.
    EXPECT_EQ(server_names(global), (std::vector<std::string>{"z", "b", "c", "d"}));
    // Renaming onto a taken name overwrites that entry in its own position: "d" is removed from
    // the end and its value lands in the slot of "b", leaving z,b,c.
    ASSERT_TRUE(rename_mcp_server(*state, global, std::nullopt, "d", "b", "global"));
    EXPECT_EQ(server_names(global), (std::vector<std::string>{"z", "b", "c"}));
    auto doc = Json::parse(read_text(global));
    EXPECT_EQ(doc["mcpServers"]["b"], Json::parse(R"({"command": "a", "extra": true})")) << "renaming keeps the value";
    // Renaming to the same name is still a removal and an insertion: z,b,c becomes c,b and then
    // c,b,z, so the order changes though no name does.
    ASSERT_TRUE(rename_mcp_server(*state, global, std::nullopt, "z", "z", "global"));
    EXPECT_EQ(server_names(global), (std::vector<std::string>{"c", "b", "z"}));
    EXPECT_EQ(rename_mcp_server(*state, global, std::nullopt, "nope", "x", "global").error(), "Server 'nope' not found");

    ASSERT_TRUE(delete_mcp_server(*state, global, std::nullopt, "c", "global"));
    // Deletion fills the gap with the last entry too: c,b,z becomes z,b.
    EXPECT_EQ(server_names(global), (std::vector<std::string>{"z", "b"}));
    // Deleting a name that is not there succeeds, whereas renaming one is an error.
    ASSERT_TRUE(delete_mcp_server(*state, global, std::nullopt, "missing", "global"));

    std::string const text = read_text(global);
    EXPECT_EQ(text.back(), '}');
    // These 22 characters fix the two-space indent and the first member; the closing brace checked
    // above shows that no newline ends the file.
    EXPECT_EQ(text.substr(0, 22), "{\n  \"numStartups\": 3,\n");
    doc = Json::parse(text);
    EXPECT_EQ(doc.begin().key(), "numStartups");
    EXPECT_EQ(doc["projects"], Json::parse(R"({"/x": {"mcpServers": {"p": {}}}})"));
    struct stat st{};
    ::stat(global.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the sign-in file keeps its permissions";
    EXPECT_FALSE(fs::exists(dir / "home/.claude.tmp"));
}

// The global file does not exist until the listing part writes it, so the first calls all meet a
// missing file.
TEST_F(McpFiles, ScopesAndMissingFiles) {
    fs::path const global = dir / "home/.claude.json";
    auto stdio = McpServerConfig{"s", "global", "stdio", "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // Saving never creates the global file, while a project's .mcp.json is created on demand
    // further down.
    EXPECT_EQ(save_mcp_server(*state, global, std::nullopt, stdio).error(),
              "~/.claude.json does not exist. It is managed by Claude Code.");
    EXPECT_EQ(rename_mcp_server(*state, global, std::nullopt, "a", "b", "global").error(), "~/.claude.json does not exist");
    EXPECT_EQ(delete_mcp_server(*state, global, std::nullopt, "a", "global").error(), "~/.claude.json does not exist");
    // Scope names are matched case-sensitively.
    EXPECT_EQ(delete_mcp_server(*state, global, std::nullopt, "a", "Global").error(), "Invalid scope: Global");
    // The scope inside the config picks the file to write, so this one change redirects the same
    // entry to the project.
    stdio.scope = "project";
    EXPECT_EQ(save_mcp_server(*state, global, std::nullopt, stdio).error(),
              "Project path required for project-scoped server");

    std::string const project = this->project().string();
    // With no .mcp.json, a project delete is a success that creates nothing, but a rename fails
    // because it has no entry to move.
    EXPECT_TRUE(delete_mcp_server(*state, global, project, "a", "project"));
    EXPECT_FALSE(fs::exists(this->project() / ".mcp.json"));
    EXPECT_EQ(rename_mcp_server(*state, global, project, "a", "b", "project").error(), ".mcp.json does not exist");
    ASSERT_TRUE(save_mcp_server(*state, global, project, stdio));
    EXPECT_EQ(read_text(this->project() / ".mcp.json"), "{\n  \"mcpServers\": {\n    \"s\": {\n      \"command\": \"x\"\n    }\n  }\n}");
    // Only the file is created on demand; a missing project folder is an error.
    auto missing_folder = save_mcp_server(*state, global, (dir / "nowhere").string(), stdio);
    ASSERT_FALSE(missing_folder);
    EXPECT_TRUE(missing_folder.error().starts_with("Failed to write temp file: ")) << missing_folder.error();

    EXPECT_EQ(get_mcp_config_path(global, "project", std::nullopt).error(), "Project path required for project-scoped config");
    EXPECT_EQ(get_mcp_config_path(global, "project", project), project + "/.mcp.json");
    EXPECT_EQ(get_mcp_config_path(global, "other", project).error(), "Invalid scope: other");

    // The listing: global first; an unparsable global file fails it whole.
    write_text(global, R"({"mcpServers": {"g": {"url": "u"}}})");
    auto listed = get_mcp_servers(global, project);
    ASSERT_TRUE(listed) << listed.error();
    // "g" comes from the global file just written and "s" from the project file saved earlier in
    // this test.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].scope, "global");
    EXPECT_EQ((*listed)[1].name, "s");
    write_text(global, "{not json");
    EXPECT_FALSE(get_mcp_servers(global, project));
    // A missing global file is an empty list here, unlike the unparsable one above.
    EXPECT_TRUE(get_mcp_servers(dir / "none.json", std::nullopt)->empty());
}

// The receipt and the supervised switch make the guard refuse; the last check shows that the
// refusal comes before anything is written.
TEST_F(McpFiles, ProjectWritesWaitForTheGuard) {
    std::string const project = this->project().string();
    add_receipt(checkout("owned"));
    switch_supervised(true);
    auto stdio = McpServerConfig{"s", "project", "stdio", "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto refused = save_mcp_server(*state, dir / "home/.claude.json", project, stdio);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Supervised Git integration run-1 owns")) << refused.error();
    EXPECT_FALSE(fs::exists(this->project() / ".mcp.json"));
}

// The second string of each entry is its identity. Three identities occur, so six entries become
// three servers.
TEST(ProjectMcpServers, MergesByIdentityAndSortsByLabel) {
    using agents::DiscoveredMcpServer;
    auto merged = merge_discovered_servers({
        {"claude_code", {{"fs", "stdio:fs", "fs /"}, {"files", "stdio:fs", "fs /x"}, {"fs", "stdio:fs", "again"}}},
        {"codex", {{"Zeta", "http:https://z", "https://z"}, {"fs", "stdio:fs", "codex"}}},
        {"opencode", {{"alpha", "http:https://a", "https://a"}, {"web", "http:https://z", "https://z"}}},
    });
    ASSERT_EQ(merged.size(), 3u);
    // Labels sort by byte value, so the capital "Z" precedes "a". This server is also listed as
    // "web" by opencode, but the first entry seen gives the label and detail.
    EXPECT_EQ(merged[0].label, "Zeta");
    EXPECT_EQ(merged[1].label, "alpha");
    EXPECT_EQ(merged[2].label, "fs");
    EXPECT_EQ(merged[2].detail, "fs /");
    // A provider is kept once per agent and name: the repeated claude_code "fs" is dropped, while
    // "files" stays because its name differs.
    EXPECT_EQ(json::write(merged[2].providers), Json::parse(R"([{"agentId":"claude_code","name":"fs"},
        {"agentId":"claude_code","name":"files"},{"agentId":"codex","name":"fs"}])"));
    EXPECT_EQ(merged[0].providers.size(), 2u);
}

}  // namespace
}  // namespace ravel::agent_config
