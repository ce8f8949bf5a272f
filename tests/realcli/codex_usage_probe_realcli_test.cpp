// The usage probe against the real OpenAI Codex CLI (the pinned npm
// version): its app-server completes the probe's exchange. With a private
// Codex home signed in to nothing, the rate-limits request may be refused;
// the answer is then the probe's "Codex rate-limits read failed: " text. No
// process of the probe is left afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/real_codex_cli.h"
#include "support/sync.h"
#include "usage/codex_usage_probe.h"

namespace ravel::usage {
namespace {

namespace fs = std::filesystem;

// The live processes whose environment names this Codex home.
std::vector<pid_t> processes_of_home(fs::path const& codex_home) {
    std::vector<pid_t> out;
    std::string const mark = "CODEX_HOME=" + codex_home.string();
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::stringstream text;
        text << environ.rdbuf();
        if (text.str().find(mark) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

TEST(CodexUsageProbeRealCli, TheAppServerCompletesTheExchange) {
    test::RealCodexCliLookup lookup = test::find_real_codex_cli();
    test::RealCodexCli cli = RAVEL_REQUIRE_REAL_CODEX_CLI(lookup);
    test::CodexHomeDir home;
    ::setenv("CODEX_HOME", home.path().c_str(), 1);
    ProbeCommand command;
    command.program = cli.binary.string();
    command.args = codex_app_server_args();
    command.texts = &kCodexProbeTexts;
    auto answer = run_probe<CodexRateLimitsResponse>(command, run_codex_rate_limits_probe);
    ::unsetenv("CODEX_HOME");
    if (!answer) {
        EXPECT_TRUE(answer.error().starts_with("Codex rate-limits read failed: ")) << answer.error();
    }
    EXPECT_TRUE(test::eventually([&] { return processes_of_home(home.path()).empty(); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace ravel::usage
