// The desktop executable end to end under a private X server: the splash,
// the front end served from the binary, the bridge, the reveal of the main
// window, a screenshot, the signal masks of its threads and of the processes
// it starts (a launcher's mask that blocks the exit signals included), the
// exit on SIGTERM and SIGINT, and SIGHUP kept ignored under nohup.
#include <gdk/gdk.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <unordered_map>

#include "json/json.h"
#include "platform/gtk/x_session.h"
#include "support/build_paths.h"
#include "support/harness.h"
#include "support/held_killed_merge.h"
#include "support/ignored_signals.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

constexpr char const* kMainTitle = "Ravelthorn";
constexpr char const* kSplashTitle = "Starting Ravelthorn";

// Captures a rectangle of the screen with GDK and saves it as PNG; the
// share of the most common colour and the number of distinct colours.
struct Screenshot {
    bool saved = false;
    std::size_t distinct = 0;
    double dominant_share = 1.0;
};

Screenshot capture(std::string const& display_name, XWindowState const& w, std::filesystem::path const& png) {
    Screenshot shot;
    gdk_set_allowed_backends("x11");
    GdkDisplay* display = gdk_display_open(display_name.c_str());
    if (!display) return shot;
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, w.x, w.y, w.width, w.height);
    if (pixbuf) {
        shot.saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr) == TRUE;
        int const n = gdk_pixbuf_get_n_channels(pixbuf);
        int const stride = gdk_pixbuf_get_rowstride(pixbuf);
        guchar const* pixels = gdk_pixbuf_read_pixels(pixbuf);
        // Every second pixel of every second row is plenty to tell a page
        // from a flat fill.
        std::unordered_map<std::uint32_t, std::size_t> counts;
        std::size_t total = 0;
        for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); y += 2) {
            for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); x += 2) {
                guchar const* p = pixels + y * stride + x * n;
                ++counts[(std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]];
                ++total;
            }
        }
        std::size_t top = 0;
        for (auto const& [colour, count] : counts) top = std::max(top, count);
        shot.distinct = counts.size();
        shot.dominant_share = total ? static_cast<double>(top) / static_cast<double>(total) : 1.0;
        g_object_unref(pixbuf);
    }
    gdk_display_close(display);
    return shot;
}

struct DesktopRun : ::testing::Test {
    TempDir dir;
    std::unique_ptr<XServer> x;
    std::unique_ptr<SessionBus> bus;
    std::map<std::string, std::optional<std::string>> extra_env;  ///< on top of app_env's

    std::filesystem::path home() { return dir / "home"; }
    std::filesystem::path data() { return dir / "data"; }
    std::filesystem::path log_file() { return home() / ".local/state/dev.ravelthorn.desktop/logs/ravelthorn.log"; }
    std::filesystem::path window_state() {
        return home() / ".local/share/dev.ravelthorn.desktop/window-state.json";
    }

    std::vector<std::string> app_env() {
        std::map<std::string, std::optional<std::string>> env{
            {"DISPLAY", x ? std::optional(x->display()) : std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", home().string()},
            {"XDG_DATA_HOME", (home() / ".local/share").string()},
            {"XDG_STATE_HOME", (home() / ".local/state").string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"RAVELTHORN_APP_DATA_DIR", data().string()},
            {"LANG", "C.UTF-8"},
            {"LANGUAGE", std::nullopt},
            {"LC_ALL", std::nullopt},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"},
            {"DBUS_SESSION_BUS_ADDRESS", bus ? std::optional(bus->address()) : std::optional<std::string>("disabled:")},
        };
        for (auto const& [name, value] : extra_env) env[name] = value;
        return environment_with(env);
    }

    /// Started through launcher (a program that executes the application in
    /// its place) when one is given.
    std::unique_ptr<Child> start_app(std::string const& tag, std::vector<std::string> extra_args = {},
                                     std::vector<std::string> launcher = {}) {
        std::vector<std::string> argv = std::move(launcher);
        argv.push_back(test::build_program("ravelthorn").string());
        for (auto& a : extra_args) argv.push_back(std::move(a));
        return std::make_unique<Child>(argv, app_env(), -1, dir / (tag + ".out"), dir / (tag + ".err"));
    }

    bool start_display() {
        std::filesystem::create_directories(home());
        x = XServer::start(dir.path());
        if (!x) return false;
        bus = SessionBus::start(dir.path());
        return true;
    }
};

// One run, started through launcher when one is given: the main window
// appears because the page called frontend_ready over the bridge (well
// before the 12-second safety net), the splash is gone, the page is painted,
// the application's threads and every process it started (WebKit's helpers
// too) have the exit signals unblocked, and exit_signal (SIGTERM or SIGINT)
// ends the process with 0 after saving the bounds and the clean-shutdown
// marker. The page logs what it showed of the previous run: previous_run is
// that line.
void run_once(DesktopRun& t, std::string const& tag, std::string const& previous_run, int exit_signal,
              std::vector<std::string> launcher = {}) {
    SCOPED_TRACE(tag);
    XProbe probe(t.x->display());
    std::size_t const log_start = read_text(t.log_file()).size();  // earlier runs' lines
    auto app = t.start_app(tag, {}, std::move(launcher));
    // Generous deadlines: a loaded machine starts WebKit slowly. The window
    // may then also appear through the 12-second safety net, so the proof
    // that the page reached the native side is the frontend_ready line.
    auto main = probe.wait_for(kMainTitle, [](auto const& w) { return w && w->viewable; }, 60s);
    ASSERT_TRUE(main) << read_text(t.dir / (tag + ".err"));
    auto splash = probe.wait_for(kSplashTitle, [](auto const& w) { return !w || !w->viewable; }, 10s);
    EXPECT_TRUE(splash) << "the splash is still on screen";

    std::string const ready_line = "[splash] frontend_ready: revealed main window, closed splash (idempotent)";
    std::string const clean_line = "[frontend] " + previous_run;
    std::string log;
    auto log_deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < log_deadline) {
        log = read_text(t.log_file());
        log.erase(0, std::min(log_start, log.size()));
        if (log.find(ready_line) != std::string::npos) break;
        std::this_thread::sleep_for(50ms);  // polling interval
    }
    EXPECT_NE(log.find(ready_line), std::string::npos) << log;
    EXPECT_NE(log.find(clean_line), std::string::npos) << log;

    // The page paints asynchronously after the window maps; wait until the
    // screenshot shows more than a flat background.
    Screenshot shot;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
        shot = capture(t.x->display(), *main, t.dir / (tag + ".png"));
    } while ((shot.distinct < 16 || shot.dominant_share > 0.995) && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(shot.saved);
    EXPECT_GE(shot.distinct, 16u) << "the main window looks blank";
    EXPECT_LT(shot.dominant_share, 0.995) << "the main window looks blank";

    std::uint64_t const exit_signals = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
    // The main thread and every thread named by whoever started it (the
    // application, GLib, WebKit). Not GLib's worker, which blocks every
    // signal of its own accord, nor the unnamed ones a library's initializer
    // may have started before main (WebKit's allocator's scavenger), which
    // keep the launcher's mask.
    auto const main_thread = signal_mask(app->pid());
    ASSERT_TRUE(main_thread);
    EXPECT_EQ(main_thread->blocked & exit_signals, 0u)
        << "the main thread blocks an exit signal: SigBlk " << std::hex << main_thread->blocked;
    std::size_t named = 0;
    for (auto const& mask : thread_signal_masks(app->pid())) {
        if (mask.name == "gmain" || mask.name == main_thread->name) continue;
        ++named;
        EXPECT_EQ(mask.blocked & exit_signals, 0u)
            << "thread " << mask.name << " blocks an exit signal: SigBlk " << std::hex << mask.blocked;
    }
    EXPECT_GT(named, 0u) << "no named thread";

    // The page is served by WebKit's own processes, started by now.
    std::size_t checked = 0;
    for (pid_t child : descendants(app->pid())) {
        auto mask = signal_mask(child);
        if (!mask) continue;  // gone meanwhile
        ++checked;
        EXPECT_EQ(mask->blocked & exit_signals, 0u)
            << mask->name << " (" << child << ") blocks an exit signal: SigBlk " << std::hex << mask->blocked;
    }
    EXPECT_GT(checked, 0u) << "the application started no process";

    app->signal(exit_signal);
    auto code = app->wait_exit(5s);
    ASSERT_TRUE(code) << "no exit within 5 s of " << strsignal(exit_signal);
    EXPECT_EQ(*code, 0) << read_text(t.dir / (tag + ".err"));
    EXPECT_EQ(read_text(t.data() / "ravelthorn.db.clean"), "1");
    auto saved = parse_json(read_text(t.window_state()));
    ASSERT_TRUE(saved && saved->is_object()) << read_text(t.window_state());
    for (char const* key : {"x", "y", "width", "height", "maximized"}) EXPECT_TRUE(saved->contains(key)) << key;
}

TEST_F(DesktopRun, ShowsTheFrontEndAndExitsCleanlyOnAnExitSignal) {
    if (!start_display()) GTEST_SKIP() << "Xvfb is not installed";
    // The first start greets instead of reporting an unclean end of a run
    // that never was.
    run_once(*this, "first", "first start: no previous run", SIGTERM);
    if (HasFatalFailure()) return;
    run_once(*this, "second", "previous run shut down cleanly: true", SIGINT);
}

// Started by a launcher whose mask blocks SIGTERM and SIGINT, the window
// unblocks them before anything starts: its threads and WebKit's processes
// have them unblocked, and SIGTERM ends it with 0 through the exit sequence.
TEST_F(DesktopRun, StartedWithTheExitSignalsBlockedItStillEndsCleanlyOnSigterm) {
    if (!start_display()) GTEST_SKIP() << "Xvfb is not installed";
    run_once(*this, "blocked", "first start: no previous run", SIGTERM, with_term_and_int_blocked());
}

TEST_F(DesktopRun, SigtermDuringStartUpStillRunsTheExitSequence) {
    if (!start_display()) GTEST_SKIP() << "Xvfb is not installed";
    XProbe probe(x->display());
    auto app = start_app("early");
    // The splash shows before the shell exists; the signal waits for it.
    ASSERT_TRUE(probe.wait_for(kSplashTitle, [](auto const& w) { return w.has_value(); }, 60s))
        << read_text(dir / "early.err");
    app->signal(SIGTERM);
    auto code = app->wait_exit(30s);
    ASSERT_TRUE(code) << "no exit within 30 s of SIGTERM";
    EXPECT_EQ(*code, 0) << read_text(dir / "early.err");
    EXPECT_EQ(read_text(data() / "ravelthorn.db.clean"), "1");
}

// A start that waits for a git a killed application left in a merge's hook
// ends at once when asked to: by SIGTERM, by SIGINT, or by the window
// system's close of the splash (what Alt+F4 and a title bar's close send),
// which is handled without a widget used after GTK destroyed it (GLib's
// criticals are fatal here). The git runs on for the next start, which
// settles the merge once the hook lets it go.
TEST_F(DesktopRun, AnEndAskedForWhileTheStartWaitsEndsItAtOnce) {
    if (!start_display()) GTEST_SKIP() << "Xvfb is not installed";
    Harness::Options const headless{.data_dir = data(), .home = home()};
    HeldMergeOfAKilledApplication held(dir.path(), headless);
    ASSERT_TRUE(held.kill_while_held());
    extra_env["G_DEBUG"] = "fatal-criticals";
    XProbe probe(x->display());
    struct Case {
        char const* tag;
        int signal;       // 0: the splash closed
        char const* why;  // as the start says it
    } const cases[] = {
        {"term", SIGTERM, "SIGTERM"}, {"int", SIGINT, "SIGINT"}, {"close", 0, "the close of the splash window"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tag);
        std::filesystem::path const err_file = dir / (std::string(c.tag) + ".err");
        auto app = start_app(c.tag);
        ASSERT_TRUE(eventually(
            [&] { return read_text(err_file).find("git run(s) of an earlier run to end") != std::string::npos; },
            60s))
            << read_text(err_file);
        ASSERT_TRUE(probe.wait_for(kSplashTitle, [](auto const& w) { return w && w->viewable; }, 60s));
        auto const asked = std::chrono::steady_clock::now();
        if (c.signal) app->signal(c.signal);
        else ASSERT_TRUE(probe.request_close(kSplashTitle));
        auto code = app->wait_exit(60s);
        ASSERT_TRUE(code) << "the start went on waiting";
        // Within about a second; the held merge's wait is two minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        std::string const err = read_text(err_file);
        EXPECT_EQ(*code, 0) << err;
        EXPECT_NE(err.find(std::string("[startup] The start was ended by ") + c.why +
                           " during the wait for 1 git run(s) of an earlier run"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(held.runs()) << "the held git is the next start's to wait for";
    }

    held.release();
    Harness next(headless);
    EXPECT_FALSE(held.runs());
    EXPECT_TRUE(held.merged());
    EXPECT_EQ(held.recorded_writes(), 0u);
    EXPECT_EQ(next.close_and_wait(), 0);
}

// Started under nohup, the window keeps SIGHUP ignored: given while the
// start waits for a git a killed application left in a merge's hook it does
// not end the start (the SIGTERM after it does, and is the one named), and
// once the main window is up nothing takes it; SIGTERM still ends it with 0.
TEST_F(DesktopRun, UnderNohupSighupStaysIgnoredDuringTheWaitAndOnceUp) {
    if (!start_display()) GTEST_SKIP() << "Xvfb is not installed";
    Harness::Options const headless{.data_dir = data(), .home = home()};
    HeldMergeOfAKilledApplication held(dir.path(), headless);
    ASSERT_TRUE(held.kill_while_held());
    XProbe probe(x->display());
    {
        std::filesystem::path const err_file = dir / "held.err";
        auto app = start_app("held", {}, under_nohup());
        ASSERT_TRUE(eventually(
            [&] { return read_text(err_file).find("git run(s) of an earlier run to end") != std::string::npos; },
            60s))
            << read_text(err_file);
        auto const waiting = signal_dispositions(app->pid());
        ASSERT_TRUE(waiting);
        EXPECT_TRUE(waiting->ignores(SIGHUP));
        EXPECT_FALSE(waiting->catches(SIGHUP));
        app->signal(SIGHUP);
        app->signal(SIGTERM);
        auto code = app->wait_exit(60s);
        ASSERT_TRUE(code) << "the start went on waiting";
        std::string const err = read_text(err_file);
        EXPECT_EQ(*code, 0) << err;
        EXPECT_NE(err.find("[startup] The start was ended by SIGTERM during the wait"), std::string::npos) << err;
        EXPECT_TRUE(held.runs());
    }

    held.release();
    auto app = start_app("up", {}, under_nohup());
    ASSERT_TRUE(probe.wait_for(kMainTitle, [](auto const& w) { return w && w->viewable; }, 60s))
        << read_text(dir / "up.err");
    auto const dispositions = signal_dispositions(app->pid());
    ASSERT_TRUE(dispositions);
    EXPECT_TRUE(dispositions->ignores(SIGHUP));
    EXPECT_FALSE(dispositions->catches(SIGHUP));
    app->signal(SIGHUP);
    EXPECT_FALSE(app->wait_exit(0ms)) << read_text(dir / "up.err");
    app->signal(SIGTERM);
    auto code = app->wait_exit(30s);
    ASSERT_TRUE(code) << "no exit within 30 s of SIGTERM";
    EXPECT_EQ(*code, 0) << read_text(dir / "up.err");
    EXPECT_TRUE(held.merged());
}

TEST_F(DesktopRun, WithoutADisplayItFailsWithExitCode1) {
    std::filesystem::create_directories(home());
    auto app = start_app("nodisplay");
    auto code = app->wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    std::string err = read_text(dir / "nodisplay.err");
    EXPECT_NE(err.find("FATAL: Cannot open a display"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(data() / "ravelthorn.db.clean"));
}

// Every entry under root: its relative path, type and mode, and a file's
// size and a hash of its bytes.
std::map<std::string, std::string> tree_state(std::filesystem::path const& root) {
    std::map<std::string, std::string> out;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        std::string state = "mode " + std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) {
            std::string const bytes = read_text(entry.path());
            state += " size " + std::to_string(bytes.size()) + " hash " + std::to_string(std::hash<std::string>{}(bytes));
        }
        out[entry.path().lexically_relative(root).string()] = std::move(state);
    }
    return out;
}

// A start without a display stops before it touches what the last run left:
// the database, its clean-shutdown marker and the rest of the data folder
// stay byte for byte, so the next start still learns that run ended cleanly.
TEST_F(DesktopRun, WithoutADisplayTheLastRunsDataStaysAsItWas) {
    std::filesystem::create_directories(home());
    {
        Harness last_run({.data_dir = data(), .home = home()});
        ASSERT_EQ(last_run.close_and_wait(), 0) << last_run.stderr_text();
    }
    ASSERT_EQ(read_text(data() / "ravelthorn.db.clean"), "1");
    ASSERT_TRUE(std::filesystem::is_regular_file(data() / "ravelthorn.db"));
    auto const data_before = tree_state(data());
    auto const home_before = tree_state(home());

    auto app = start_app("nodisplay");
    auto code = app->wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    std::string err = read_text(dir / "nodisplay.err");
    EXPECT_NE(err.find("FATAL: Cannot open a display"), std::string::npos) << err;
    EXPECT_EQ(tree_state(data()), data_before);
    EXPECT_EQ(tree_state(home()), home_before);
}

TEST_F(DesktopRun, TheCommandGateHelperFlagNeverStartsTheApplication) {
    std::filesystem::create_directories(home());
    auto app = start_app("helper", {"--ravelthorn-command-gate-helper-v1", "true"});
    auto code = app->wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 125);
    std::string err = read_text(dir / "helper.err");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(std::filesystem::exists(data())) << "the helper mode created application state";
}

}  // namespace
}  // namespace ravel::test
