// The desktop window's start under a private Xvfb: from exec to the page's
// first call reaching the command handler (the application, in a build that
// reports that call and then exits: bench/gui/app_first_call_main.cpp),
// beside a bare GTK window with a WebKitGTK view whose tiny page posts one
// message to the process (bench/gui/bare_webview_main.cpp). The two start in
// turn within each iteration, so a machine whose speed drifts loads both
// alike; the data directory exists (one untimed start of each first). The
// counters are the medians and the pair ratio's median and spread.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/x_session.h"
#include "process/subprocess.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Display {
    test::TempDir dir;
    std::unique_ptr<test::XServer> x = test::XServer::start(dir.path());
    std::unique_ptr<test::SessionBus> bus = x ? test::SessionBus::start(dir.path()) : nullptr;

    std::vector<std::string> env() {
        auto home = dir / "home";
        return test::environment_with({
            {"DISPLAY", x->display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"RAVELTHORN_APP_DATA_DIR", (dir / "data").string()},
            {"LANG", "C.UTF-8"},
            {"LANGUAGE", std::nullopt},
            {"LC_ALL", std::nullopt},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"},
            {"DBUS_SESSION_BUS_ADDRESS", bus ? bus->address() : std::string("disabled:")},
        });
    }
};

Display& display() {
    static Display d;
    return d;
}

// Exec to the first line the program prints, in milliseconds (negative when
// it printed none within a minute); the program is then let finish (its own
// exit, else killed after 30 s) outside the timing.
double exec_to_first_line(std::string const& program, std::vector<std::string> const& env,
                          std::string* first_line = nullptr) {
    SpawnOptions options;
    options.argv = {program};
    options.env = env;
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Null;
    auto const start = Clock::now();
    auto spawned = spawn(options);
    if (!spawned) return -1;
    Child child = std::move(*spawned);
    auto line = test::read_line(child.stdout_pipe().get(), std::chrono::seconds(60));
    double const ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    child.stdout_pipe().reset();
    auto ended = child.wait_for(std::chrono::seconds(30));
    if (!ended || !*ended) {
        child.signal_group(SIGKILL);
        (void)child.wait();
    } else {
        child.signal_group(SIGKILL);  // anything left in its group
    }
    if (line && first_line) *first_line = *line;
    return line && line->starts_with("first-call") ? ms : -1;
}

void BM_window_first_call_beside_bare_webview(benchmark::State& state) {
    auto& d = display();
    if (!d.x) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    std::string const app = test::build_program("ravel_gui_app_first_call").string();
    std::string const bare = test::build_program("ravel_gui_bare_webview").string();
    auto const env = d.env();
    if (exec_to_first_line(app, env) < 0 || exec_to_first_line(bare, env) < 0) {
        state.SkipWithError("a program made no first call");
        return;
    }
    std::vector<double> ours, floor, ratios;
    std::string first_call;
    for (auto _ : state) {
        double const bare_ms = exec_to_first_line(bare, env);
        double const app_ms = exec_to_first_line(app, env, &first_call);
        if (bare_ms < 0 || app_ms < 0) {
            state.SkipWithError("a program made no first call");
            return;
        }
        ours.push_back(app_ms);
        floor.push_back(bare_ms);
        ratios.push_back(app_ms / bare_ms);
        state.SetIterationTime(app_ms / 1000);
    }
    state.SetLabel(first_call);
    state.counters["ours_ms"] = median(ours);
    state.counters["bare_ms"] = median(floor);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_window_first_call_beside_bare_webview)
    ->UseManualTime()
    ->Iterations(11)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
