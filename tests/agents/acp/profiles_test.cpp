/*
 * Pins the fixed data and small functions of the two ACP agent profiles, OpenCode and Grok,
 * without starting either agent. The command line tests call a profile's spawn_args directly,
 * while the table test compares ids, ledger kinds, instruction keys and install texts with
 * literals. The last two tests use temporary directories to follow the function members that read
 * the file system: locating the executable and discovering MCP servers. A deliberate change to a
 * profile therefore needs the matching literal changed here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/acp/profiles.h"
#include "support/temp_dir.h"

namespace ravel::agents::acp {
namespace {

using Args = std::vector<std::string>;

TEST(AcpProfiles, CommandLines) {
    struct Case {
        char const* name;
        AgentProfile const* profile;
        std::optional<std::string> model;
        std::optional<std::string> effort;
        Args args;
    };
    // An empty string counts as unset: model "" with effort "high" yields only --reasoning-effort.
    // When both are given, -m comes before --reasoning-effort, and "stdio" stays last. OpenCode
    // takes only the working directory, whose space must survive as part of one argument.
    Case const cases[] = {
        {"grok without model or effort", &kGrokProfile, std::nullopt, std::nullopt,
         {"--permission-mode", "default", "agent", "--no-leader", "stdio"}},
        {"grok with an empty model and an effort", &kGrokProfile, "", "high",
         {"--permission-mode", "default", "agent", "--no-leader", "--reasoning-effort", "high", "stdio"}},
        {"grok with an empty effort", &kGrokProfile, "grok-code-fast-1", "",
         {"--permission-mode", "default", "agent", "--no-leader", "-m", "grok-code-fast-1", "stdio"}},
        {"grok with model and effort", &kGrokProfile, "grok-4", "low",
         {"--permission-mode", "default", "agent", "--no-leader", "-m", "grok-4", "--reasoning-effort", "low",
          "stdio"}},
        {"opencode ignores model and effort", &kOpenCodeProfile, "anthropic/claude", "high",
         {"acp", "--cwd", "/work dir/project"}},
        {"opencode without model", &kOpenCodeProfile, std::nullopt, std::nullopt,
         {"acp", "--cwd", "/work dir/project"}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.profile->spawn_args("/work dir/project", c.model, c.effort), c.args) << c.name;
}

TEST(AcpProfiles, TheTwoProfilesInOrderWithTheirLedgerKindsAndInstructionKeys) {
    // The order is part of the contract checked here: OpenCode first, then Grok.
    auto const& profiles = acp_profiles();
    ASSERT_EQ(profiles[0], &kOpenCodeProfile);
    ASSERT_EQ(profiles[1], &kGrokProfile);
    struct Case {
        AgentProfile const* profile;
        AgentId agent;
        // Expected both as the profile's id and as its binary name.
        char const* id;
        pid_tracker::OwnedProcessKind kind;
        // Unset means the profile names no key for passing instructions in the metadata.
        std::optional<std::string_view> instructions_key;
        bool discovers_mcp;
        char const* full_install_tail;
    };
    Case const cases[] = {
        {&kOpenCodeProfile, AgentId::OpenCode, "opencode", pid_tracker::OwnedProcessKind::OpenCodeSession,
         std::nullopt, true, "| bash (or `npm install -g opencode-ai`), then sign in with: opencode auth login"},
        {&kGrokProfile, AgentId::Grok, "grok", pid_tracker::OwnedProcessKind::GrokSession, "rules", false,
         "| bash, then sign in with: grok login"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.profile->agent_id, c.agent) << c.id;
        EXPECT_EQ(c.profile->id, c.id);
        EXPECT_EQ(c.profile->binary, c.id);
        EXPECT_EQ(c.profile->process_kind, c.kind) << c.id;
        EXPECT_EQ(c.profile->instructions_meta_key, c.instructions_key) << c.id;
        // A null function pointer is how a profile says it discovers no MCP servers, so callers
        // must test it before calling.
        EXPECT_EQ(c.profile->discover_mcp_servers != nullptr, c.discovers_mcp) << c.id;
        // The hint is appended directly to the command and brings its own separator.
        std::string full = std::string(c.profile->install_command) + std::string(c.profile->install_hint);
        EXPECT_TRUE(full.starts_with("curl -fsSL ")) << full;
        EXPECT_TRUE(full.ends_with(c.full_install_tail)) << full;
    }
    // Literals on purpose: raising a version in a profile fails here until it is repeated. The
    // tested version may be newer than the minimum, as for Grok.
    EXPECT_EQ(kOpenCodeProfile.min_version, "1.17.18");
    EXPECT_EQ(kOpenCodeProfile.tested_version, "1.17.18");
    EXPECT_EQ(kGrokProfile.min_version, "1.0.0");
    EXPECT_EQ(kGrokProfile.tested_version, "1.0.3");
    EXPECT_FALSE(kOpenCodeProfile.install_command_windows);
    // Asserted rather than expected, because the next lines dereference the optional.
    ASSERT_TRUE(kGrokProfile.install_command_windows);
    EXPECT_TRUE(kGrokProfile.install_command_windows->starts_with("irm "));
    EXPECT_TRUE(kGrokProfile.install_command_windows->ends_with("install.ps1 | iex"));
}

TEST(AcpProfiles, EachProfileLocatesItsExecutableThroughTheOverride) {
    test::TempDir dir;
    for (AgentProfile const* profile : acp_profiles()) {
        auto exe = dir / std::string(profile->binary);
        test::write_text(exe, "#!/bin/sh\nexit 0\n");
        // A newly written text file normally lacks the execute bit, so it is set here to make the
        // file a plausible executable.
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
        // The full path is passed as the override, so the result must be exactly this file and not
        // one found elsewhere on the machine.
        auto found = profile->locate_binary(exe.string());
        ASSERT_TRUE(found) << profile->id;
        EXPECT_EQ(*found, exe) << profile->id;
    }
}

TEST(AcpProfiles, OpenCodeBringsTheProjectsMcpServers) {
    test::TempDir project;
    test::write_text(project / "opencode.json",
                     R"({"mcp": {"docs": {"type": "remote", "url": "https://docs.example/mcp/"}}})");
    auto servers = kOpenCodeProfile.discover_mcp_servers(project.path());
    // Stops the test before front() is called on an empty list.
    ASSERT_FALSE(servers.empty());
    EXPECT_EQ(servers.front().name, "docs");
    EXPECT_EQ(servers.front().identity, "http:https://docs.example/mcp");
}

}  // namespace
}  // namespace ravel::agents::acp
