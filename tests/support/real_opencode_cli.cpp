/*
 * Reads the pinned OpenCode version and turns what the install step left in that version's cache
 * folder into a lookup result: a binary, a reason to skip or a failure.
 */
#include "support/real_opencode_cli.h"

#include "support/real_claude_cli.h"

namespace ravel::test {

namespace {
constexpr char kOpenCodePackage[] = "opencode-ai";
}

std::string pinned_opencode_cli_version() {
    return pinned_realcli_version("tests/realcli/opencode/package.json", kOpenCodePackage);
}

RealOpenCodeCliLookup find_real_opencode_cli() {
    RealOpenCodeCliLookup out;
    std::string version = pinned_opencode_cli_version();
    if (version.empty()) {
        out.failure = "tests/realcli/opencode/package.json names no version of " + std::string(kOpenCodePackage);
        return out;
    }
    // The folder name carries the version, so a pin of 1.19.5 looks in opencode-1.19.5 and a
    // changed pin looks elsewhere.
    RealCliInstall install =
        read_real_cli_install(real_cli_cache_root() / ("opencode-" + version), "OpenCode", version, "opencode");
    out.skip_reason = std::move(install.skip_reason);
    out.failure = std::move(install.failure);
    if (install.binary) out.cli = RealOpenCodeCli{*install.binary, version};
    return out;
}

}  // namespace ravel::test
