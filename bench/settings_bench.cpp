// get_settings is called whenever a subsystem needs a setting and parses the
// file every time: measure it on a file shaped like a long-used installation.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include "settings/settings_store.h"

namespace {

using namespace ravel;

// A data directory with a realistic settings.json: three sealed API keys,
// twenty projects with pinned modes, run/build set-ups, approved tools and MCP
// allow-lists, and the interface's own extra keys.
struct RealisticSettings {
    std::filesystem::path dir;

    RealisticSettings() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ravel-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        ::setenv("RAVELTHORN_APP_DATA_DIR", dir.c_str(), 1);
        AppSettings s = AppSettings::record_default();
        s.api_keys = {{"anthropic", "sk-ant-" + std::string(90, 'a')},
                      {"openai", "sk-proj-" + std::string(150, 'o')},
                      {"gemini", "AIza" + std::string(35, 'g')}};
        for (int i = 0; i < 20; ++i) {
            std::string project = "/home/user/code/project-" + std::to_string(i);
            s.pinned_project_modes[project] = "plan";
            s.preferred_workspace_modes[project] = "worktree";
            s.preview_last_urls[project] = "http://localhost:5173/";
            s.mcp_allowlist_by_project[project] = {"github", "linear", "sentry"};
            ProjectRunBuildConfig rb;
            rb.run_command = "pnpm dev";
            rb.build_command = "pnpm build";
            rb.run_reasons = {"package.json has a dev script"};
            rb.build_reasons = {"package.json has a build script"};
            rb.stack = {"node", "vite", "react"};
            rb.source = "auto";
            rb.mapped_at = "2026-01-02T03:04:05Z";
            s.project_run_build[project] = rb;
            for (int t = 0; t < 12; ++t) s.approved_tools_by_project[project].push_back("Tool" + std::to_string(t));
        }
        s.agent_display_order = {"claude_code", "codex", "opencode", "grok"};
        s.other_keys["selfDriveProvider"] = "anthropic";
        s.other_keys["selfDriveModel"] = "claude-sonnet-5";
        s.other_keys["selfDriveMaxFixAttempts"] = 3;
        s.other_keys["preferredShellModes"] = Json{{"/home/user/code/project-1", "pro"}};
        if (!update_settings_at_path(settings_path(), s)) std::abort();
        // The update leaves approved tools as stored; write them directly.
        AppSettings stored = *get_settings();
        stored.approved_tools_by_project = s.approved_tools_by_project;
        if (!persist_wire_settings_at_path(settings_path(), stored)) std::abort();
    }
    ~RealisticSettings() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_GetSettings(benchmark::State& state) {
    static RealisticSettings fixture;
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(settings_path()));
    for (auto _ : state) {
        auto s = get_settings();
        if (!s || s->api_keys.size() != 3) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_GetSettings)->Unit(benchmark::kMicrosecond);

}  // namespace
