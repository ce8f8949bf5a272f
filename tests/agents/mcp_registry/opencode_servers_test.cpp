/*
 * Feeds pairs of opencode.json texts, one for the project and one for the home directory, to
 * opencode_servers_in and compares the whole resulting list, order included. Each case writes its
 * files into new directories, reduces the servers found to the fields of Found and reports its
 * name on a mismatch.
 */
#include "agents/mcp_registry/opencode_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ravel::agents::mcp_registry {
namespace {

struct Found {
    std::string name;
    std::string identity;
    std::string detail;
    // Lets the two vectors be compared as a whole, so a missing, extra or misplaced entry fails
    // the case.
    bool operator==(Found const&) const = default;
};

std::vector<Found> found(std::vector<DiscoveredMcpServer> const& servers) {
    std::vector<Found> out;
    for (auto const& s : servers) out.push_back({s.name, s.identity, s.detail});
    return out;
}

TEST(OpenCodeServers, ProjectEntriesThenGlobalOnesEachInFileOrder) {
    struct Case {
        char const* name;
        char const* project_file;  // nullptr: no file
        char const* global_file;
        std::vector<Found> servers;
    };
    // In the first case zeta has both url and command and is keyed by the url without its apikey,
    // while the env of fs does not show in the result. In the second only ok survives: a command
    // must be a non-empty array of strings. In the third files and fs-global share one identity,
    // yet both are listed.
    Case const cases[] = {
        {"url wins over command, command array splits into program and arguments",
         R"({"mcp": {
               "zeta": {"type": "remote", "url": "https://h/mcp/?apikey=s&b=1", "command": ["ignored"]},
               "fs": {"type": "local", "command": ["npx", "-y", "@scope/fs@1.2.0", "/w"], "env": {"K": "v"}}}})",
         nullptr,
         {{"zeta", "http:https://h/mcp?b=1", "https://h/mcp?b=1"},
          {"fs", "stdio:fs\x01/w", "npx -y @scope/fs@1.2.0 /w"}}},
        {"unusable entries are left out",
         R"({"mcp": {"str": {"command": "npx x"}, "empty": {"command": []}, "numbers": {"command": [1, 2]},
                     "none": {"type": "local"}, "scalar": 3, "ok": {"command": ["node", "s.js"]}}})",
         nullptr, {{"ok", "stdio:node\x01s.js", "node s.js"}}},
        {"project file first, global second, names kept per file",
         R"({"mcp": {"files": {"command": ["mcp-fs"]}}})",
         R"({"mcp": {"fs-global": {"command": ["mcp-fs"]}, "web": {"url": "https://web"}}})",
         {{"files", "stdio:mcp-fs", "mcp-fs"},
          {"fs-global", "stdio:mcp-fs", "mcp-fs"},
          {"web", "http:https://web", "https://web"}}},
        {"a broken project file still lets the global one count", "{not json",
         R"({"mcp": {"web": {"url": "https://web"}}})", {{"web", "http:https://web", "https://web"}}},
        {"mcp that is not an object", R"({"mcp": ["a"]})", R"([1])", {}},
        {"no files", nullptr, nullptr, {}},
    };
    for (auto const& c : cases) {
        // New directories for each round keep a file of one case from being read in the next,
        // which matters where a nullptr means no file.
        test::TempDir project;
        test::TempDir home;
        if (c.project_file) test::write_text(project / "opencode.json", c.project_file);
        if (c.global_file) test::write_text(home / ".config/opencode/opencode.json", c.global_file);
        EXPECT_EQ(found(opencode_servers_in(project.path(), home.path())), c.servers) << c.name;
    }
}

}  // namespace
}  // namespace ravel::agents::mcp_registry
