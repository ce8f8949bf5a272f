#include "support/real_codex_cli.h"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include "json/json.h"
#include "process/subprocess.h"
#include "support/build_paths.h"
#include "support/real_claude_cli.h"
#include "support/temp_dir.h"

namespace ravel::test {

namespace fs = std::filesystem;

namespace {
constexpr char kCodexPackage[] = "@openai/codex";
}

std::string pinned_codex_cli_version() {
    return pinned_realcli_version("tests/realcli/codex/package.json", kCodexPackage);
}

RealCodexCliLookup find_real_codex_cli() {
    RealCodexCliLookup out;
    std::string version = pinned_codex_cli_version();
    if (version.empty()) {
        out.failure = "tests/realcli/codex/package.json names no version of " + std::string(kCodexPackage);
        return out;
    }
    RealCliInstall install = read_real_cli_install(real_cli_cache_root() / ("codex-" + version), "Codex", version, "codex");
    out.skip_reason = std::move(install.skip_reason);
    out.failure = std::move(install.failure);
    if (install.binary) out.cli = RealCodexCli{*install.binary, version};
    return out;
}

void write_codex_config(fs::path const& codex_home, std::string const& base_url, std::string const& model,
                        std::string const& extra_toml) {
    fs::create_directories(codex_home);
    std::string text = "model = \"" + model + "\"\n";
    text += "model_provider = \"fake\"\n\n";
    text += "[model_providers.fake]\n";
    text += "name = \"Fake\"\n";
    text += "base_url = \"" + base_url + "\"\n";
    text += "env_key = \"" + std::string(kFakeProviderKeyVariable) + "\"\n";
    text += "wire_api = \"responses\"\n";
    if (!extra_toml.empty()) text += "\n" + extra_toml;
    write_text(codex_home / "config.toml", text);
}

std::optional<std::string> codex_login_with_api_key(RealCodexCli const& cli, fs::path const& codex_home) {
    SpawnOptions login;
    login.argv = {cli.binary.string(), "login", "--with-api-key"};
    login.in = Stdio::Pipe;
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("CODEX_HOME=", 0) != 0) env.push_back(entry);
    }
    env.push_back("CODEX_HOME=" + codex_home.string());
    login.env = std::move(env);
    auto ran = run_with_deadline(std::move(login), std::chrono::seconds(30), std::string(kFakeProviderKey) + "\n");
    if (!ran) return "could not run codex login: " + ran.error().message();
    if (!ran->status.success()) return "codex login --with-api-key failed: " + ran->stderr_text;
    return std::nullopt;
}

std::optional<std::string> prepare_codex_home(RealCodexCli const& cli, fs::path const& codex_home,
                                              std::string const& base_url, std::string const& model) {
    write_codex_config(codex_home, base_url, model);
    return codex_login_with_api_key(cli, codex_home);
}

CodexHomeDir::CodexHomeDir() {
    fs::path const root = real_cli_cache_root();
    fs::create_directories(root);
    std::string tmpl = (root / "codex-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed under " + root.string());
    path_ = tmpl;
}

CodexHomeDir::~CodexHomeDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace ravel::test
