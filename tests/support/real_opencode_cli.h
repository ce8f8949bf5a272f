// The real OpenCode CLI for the real-CLI tests: where the install step
// (scripts/realcli-install.sh) put the pinned version and whether it is there.
//
// A test looks the CLI up before it changes HOME or the cache variables,
// then starts with
//     auto cli = RAVEL_REQUIRE_REAL_OPENCODE_CLI(lookup);
// which skips the test when the CLI could not be installed for lack of npm
// or its registry, or the install step has not run, and fails it when the
// install itself failed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ravel::test {

struct RealOpenCodeCli {
    std::filesystem::path binary;  ///< node_modules/.bin/opencode in the cache folder
    std::string version;           ///< the pinned version, e.g. "1.19.5"
};

struct RealOpenCodeCliLookup {
    std::optional<RealOpenCodeCli> cli;
    std::string skip_reason;
    std::string failure;
};

/// The pinned version in tests/realcli/opencode/package.json.
std::string pinned_opencode_cli_version();
RealOpenCodeCliLookup find_real_opencode_cli();

}  // namespace ravel::test

#define RAVEL_REQUIRE_REAL_OPENCODE_CLI(lookup)                                          \
    ({                                                                                   \
        ::ravel::test::RealOpenCodeCliLookup const& ravel_opencode_lookup_ = (lookup);   \
        if (!ravel_opencode_lookup_.failure.empty()) FAIL() << ravel_opencode_lookup_.failure; \
        if (!ravel_opencode_lookup_.cli) GTEST_SKIP() << ravel_opencode_lookup_.skip_reason; \
        *ravel_opencode_lookup_.cli;                                                     \
    })
