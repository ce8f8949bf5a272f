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

/// The variable the fake provider's key is read from (its env_key).
inline constexpr char kFakeProviderKeyVariable[] = "RAVEL_FAKE_PROVIDER_KEY";
/// The test key: what that variable holds and what `codex login` stores.
inline constexpr char kFakeProviderKey[] = "sk-test-realcli";

/// Writes codex_home/config.toml selecting a provider at base_url (the
/// Responses API, its key from kFakeProviderKeyVariable) and a model of that
/// name, followed by extra_toml (further tables, such as MCP servers).
void write_codex_config(std::filesystem::path const& codex_home, std::string const& base_url,
                        std::string const& model, std::string const& extra_toml = {});
/// Stores the test key with `codex login --with-api-key` (the key on its
/// input, CODEX_HOME set to codex_home); an error text when that failed.
std::optional<std::string> codex_login_with_api_key(RealCodexCli const& cli, std::filesystem::path const& codex_home);
/// write_codex_config, then codex_login_with_api_key.
std::optional<std::string> prepare_codex_home(RealCodexCli const& cli, std::filesystem::path const& codex_home,
                                              std::string const& base_url, std::string const& model);

/// A private Codex home, made in the install cache folder rather than the
/// system's temporary directory (the CLI warns about its PATH helpers
/// there); removed with everything inside when destroyed. Made before the
/// test changes HOME or the cache variables.
class CodexHomeDir {
public:
    CodexHomeDir();
    ~CodexHomeDir();
    CodexHomeDir(CodexHomeDir const&) = delete;
    CodexHomeDir& operator=(CodexHomeDir const&) = delete;

    std::filesystem::path const& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace ravel::test

#define RAVEL_REQUIRE_REAL_CODEX_CLI(lookup)                                    \
    ({                                                                          \
        ::ravel::test::RealCodexCliLookup const& ravel_codex_lookup_ = (lookup); \
        if (!ravel_codex_lookup_.failure.empty()) FAIL() << ravel_codex_lookup_.failure; \
        if (!ravel_codex_lookup_.cli) GTEST_SKIP() << ravel_codex_lookup_.skip_reason; \
        *ravel_codex_lookup_.cli;                                               \
    })
