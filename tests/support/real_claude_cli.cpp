#include "support/real_claude_cli.h"

#include <unistd.h>

#include <cstdlib>

#include "fake_cli/fake_cli_support.h"
#include "json/json.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace ravel::test {

namespace fs = std::filesystem;

namespace {

constexpr char kClaudePackage[] = "@anthropic-ai/claude-code";

std::string env_or(char const* name, std::string fallback) {
    char const* v = std::getenv(name);
    return v && *v ? std::string(v) : std::move(fallback);
}

// Variables an enclosing Claude Code session or the developer's own sign-in
// would leave behind; a test run must not inherit them.
constexpr char const* kScrubbedVariables[] = {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "ANTHROPIC_AUTH_TOKEN",
                                              "CLAUDE_CONFIG_DIR"};

}  // namespace

std::string pinned_realcli_version(std::string const& manifest_path, std::string const& package) {
    auto manifest = parse_json(read_text(source_root() / manifest_path));
    if (!manifest || !manifest->is_object()) return {};
    auto deps = manifest->find("dependencies");
    if (deps == manifest->end() || !deps->is_object()) return {};
    return deps->value(package, std::string());
}

std::string pinned_claude_cli_version() { return pinned_realcli_version("tests/realcli/package.json", kClaudePackage); }

fs::path real_cli_cache_root() {
    std::string root = env_or("RAVELTHORN_REALCLI_CACHE", "");
    if (root.empty()) {
        std::string cache = env_or("XDG_CACHE_HOME", env_or("HOME", "") + "/.cache");
        root = cache + "/ravelthorn-realcli";
    }
    return fs::path(root);
}

fs::path real_cli_install_dir(std::string const& version) { return real_cli_cache_root() / ("claude-code-" + version); }

RealCliInstall read_real_cli_install(fs::path const& dir, std::string const& name, std::string const& version,
                                     std::string const& bin) {
    RealCliInstall out;
    std::string state = read_text(dir / "install-state");
    while (!state.empty() && (state.back() == '\n' || state.back() == '\r')) state.pop_back();
    fs::path const binary = dir / "node_modules/.bin" / bin;
    if (state.empty()) {
        out.skip_reason = "the real " + name + " CLI " + version + " is not installed in " + dir.string() +
                          " (scripts/realcli-install.sh installs it)";
    } else if (state.rfind("skipped: ", 0) == 0) {
        out.skip_reason = "real " + name + " CLI " + version + " not available: " + state.substr(9);
    } else if (state != "ok") {
        out.failure = "installing the real " + name + " CLI " + version + " " + state;
    } else if (::access(binary.c_str(), X_OK) != 0) {
        out.failure = "the install state says ok but " + binary.string() + " is missing";
    } else {
        out.binary = binary;
    }
    return out;
}

RealClaudeCliLookup find_real_claude_cli() {
    RealClaudeCliLookup out;
    std::string version = pinned_claude_cli_version();
    if (version.empty()) {
        out.failure = "tests/realcli/package.json names no version of " + std::string(kClaudePackage);
        return out;
    }
    RealCliInstall install = read_real_cli_install(real_cli_install_dir(version), "Claude Code", version, "claude");
    out.skip_reason = std::move(install.skip_reason);
    out.failure = std::move(install.failure);
    if (install.binary) out.cli = RealClaudeCli{*install.binary, version};
    return out;
}

std::vector<std::pair<std::string, std::string>> real_cli_variables(fs::path const& home,
                                                                    std::string const& api_base_url) {
    std::vector<std::pair<std::string, std::string>> vars = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"ANTHROPIC_BASE_URL", api_base_url},
        {"ANTHROPIC_API_KEY", "sk-ant-test-0000"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"CLAUDE_CODE_MAX_RETRIES", "0"},
        {"DISABLE_AUTOUPDATER", "1"},
    };
    // Tests only: as root the CLI refuses --dangerously-skip-permissions
    // unless told it runs in a sandbox. The product never sets this.
    if (::geteuid() == 0) vars.emplace_back("IS_SANDBOX", "1");
    return vars;
}

void apply_real_cli_variables(ScopedEnv& env, fs::path const& home, std::string const& api_base_url) {
    for (char const* name : kScrubbedVariables) env.unset(name);
    for (auto const& [name, value] : real_cli_variables(home, api_base_url)) env.set(name, value);
}

std::vector<std::string> real_cli_environment(fs::path const& home, std::string const& api_base_url) {
    auto vars = real_cli_variables(home, api_base_url);
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry = *e;
        std::string_view name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (char const* scrubbed : kScrubbedVariables) drop = drop || name == scrubbed;
        for (auto const& [n, v] : vars) drop = drop || name == n;
        if (!drop) out.emplace_back(entry);
    }
    for (auto const& [n, v] : vars) out.push_back(n + "=" + v);
    return out;
}

}  // namespace ravel::test
