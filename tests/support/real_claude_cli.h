// The real Claude Code CLI for the real-CLI tests: where the install step
// (scripts/realcli-install.sh) put the pinned version, whether it is there,
// and the environment that points it at the fake Messages API.
//
// A test looks the CLI up before it changes HOME or the cache variables (the
// install folder is found through them), then starts with
//     auto cli = RAVEL_REQUIRE_REAL_CLAUDE_CLI(lookup);
// which skips the test (GTEST_SKIP, with the reason) when the CLI could not
// be installed for lack of npm or its registry, or the install step has not
// run, and fails it when the install itself failed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ravel::test {

class ScopedEnv;

/// The installed CLI.
struct RealClaudeCli {
    std::filesystem::path binary;  ///< node_modules/.bin/claude in the cache folder
    std::string version;           ///< the pinned version, e.g. "2.1.348"
};

/// What the install step left: the CLI, or why there is none.
struct RealClaudeCliLookup {
    std::optional<RealClaudeCli> cli;
    std::string skip_reason;  ///< set when the tests are to be skipped
    std::string failure;      ///< set when the tests are to fail
};

/// The version of package that the manifest (relative to the source root) pins.
std::string pinned_realcli_version(std::string const& manifest_path, std::string const& package);
/// The pinned version in tests/realcli/package.json.
std::string pinned_claude_cli_version();
/// What an install folder of the install step says of one CLI: its
/// executable, or why there is none (skip) or why the install failed.
struct RealCliInstall {
    std::optional<std::filesystem::path> binary;
    std::string skip_reason;
    std::string failure;
};
/// Reads dir/install-state; name is the CLI as messages call it ("Codex").
RealCliInstall read_real_cli_install(std::filesystem::path const& dir, std::string const& name,
                                     std::string const& version, std::string const& bin);

/// The install step's cache folder (the same rule as the script).
std::filesystem::path real_cli_cache_root();
/// The install step's folder for a version (the same rule as the script).
std::filesystem::path real_cli_install_dir(std::string const& version);
/// Reads the install state of the pinned version.
RealClaudeCliLookup find_real_claude_cli();

/// The variables a real-CLI run gets besides the inherited ones: a private
/// HOME, the fake API's address and a test key, no non-essential traffic, no
/// retries, no auto-update and, only when running as root (where the CLI
/// refuses to skip permissions otherwise), IS_SANDBOX=1.
std::vector<std::pair<std::string, std::string>> real_cli_variables(std::filesystem::path const& home,
                                                                    std::string const& api_base_url);
/// Sets those variables in this process for the scope of env (children
/// started meanwhile, the product's included, inherit them) and removes the
/// variables an outer Claude Code session would leave (CLAUDECODE,
/// CLAUDE_CODE_ENTRYPOINT, ANTHROPIC_AUTH_TOKEN).
void apply_real_cli_variables(ScopedEnv& env, std::filesystem::path const& home, std::string const& api_base_url);
/// This process's environment with those variables applied ("NAME=value").
std::vector<std::string> real_cli_environment(std::filesystem::path const& home, std::string const& api_base_url);

}  // namespace ravel::test

/// Skips or fails the current test unless the lookup found the CLI; else
/// yields its RealClaudeCli.
#define RAVEL_REQUIRE_REAL_CLAUDE_CLI(lookup)                                    \
    ({                                                                           \
        ::ravel::test::RealClaudeCliLookup const& ravel_lookup_ = (lookup);      \
        if (!ravel_lookup_.failure.empty()) FAIL() << ravel_lookup_.failure;     \
        if (!ravel_lookup_.cli) GTEST_SKIP() << ravel_lookup_.skip_reason;       \
        *ravel_lookup_.cli;                                                      \
    })
