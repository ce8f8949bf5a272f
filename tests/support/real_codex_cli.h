// The real OpenAI Codex CLI for the real-CLI tests: where the install step
// (scripts/realcli-install.sh) put the pinned version, whether it is there,
// and a private Codex home that signs it in with a test key and points it at
// the fake Responses API.
//
// A test looks the CLI up before it changes HOME or the cache variables,
// then starts with
//     auto cli = RAVEL_REQUIRE_REAL_CODEX_CLI(lookup);
// which skips the test when the CLI could not be installed for lack of npm
// or its registry, or the install step has not run, and fails it when the
// install itself failed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ravel::test {

struct RealCodexCli {
    std::filesystem::path binary;  ///< node_modules/.bin/codex in the cache folder
    std::string version;
};

struct RealCodexCliLookup {
    std::optional<RealCodexCli> cli;
    std::string skip_reason;
    std::string failure;
};

/// The pinned version in tests/realcli/codex/package.json.
std::string pinned_codex_cli_version();
RealCodexCliLookup find_real_codex_cli();

/// Writes codex_home/config.toml selecting a provider at base_url (the
/// Responses API) and a model of that name, and signs the CLI in with a test
/// API key; an error text when signing in failed.
std::optional<std::string> prepare_codex_home(RealCodexCli const& cli, std::filesystem::path const& codex_home,
                                              std::string const& base_url, std::string const& model);

}  // namespace ravel::test

#define RAVEL_REQUIRE_REAL_CODEX_CLI(lookup)                                    \
    ({                                                                          \
        ::ravel::test::RealCodexCliLookup const& ravel_codex_lookup_ = (lookup); \
        if (!ravel_codex_lookup_.failure.empty()) FAIL() << ravel_codex_lookup_.failure; \
        if (!ravel_codex_lookup_.cli) GTEST_SKIP() << ravel_codex_lookup_.skip_reason; \
        *ravel_codex_lookup_.cli;                                               \
    })
