// GtkShell in this process under a private X server: window calls from other
// threads, the exit request, the page bridge in both directions, and windows
// on outside pages with the preview's own bridge.
#include "platform/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "lifecycle/wake_observer.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/gtk_display.h"
#include "platform/gtk/main_context.h"
#include "platform/gtk/web_window.h"
#include "platform/gtk/x_session.h"
#include "preview/preview_screenshot.h"
#include "preview/preview_state.h"
#include "preview/window/preview_window.h"
#include "runtime/task_pool.h"
#include "support/scoped_env.h"
#include "support/shared_folder_neighbour.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// GTK connects to one display per process: one X server serves every test
// of this executable that runs here.
XServer* shared_display() {
    static TempDir dir;
    static std::unique_ptr<XServer> server = [] {
        auto s = XServer::start(dir.path());
        if (s) {
            ::setenv("DISPLAY", s->display().c_str(), 1);
            ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("GDK_BACKEND", "x11", 1);
            ::setenv("NO_AT_BRIDGE", "1", 1);
            ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
            ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        }
        return s;
    }();
    return server.get();
}

struct GtkShellTest : ::testing::Test {
    TempDir dir;
    void SetUp() override {
        if (!shared_display()) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(gtk_display_available());
    }
};

// A server that does not start is reported with its exit status and what it
// wrote on its standard error, at once rather than after the wait.
TEST(XServerStart, SaysWhyTheServerDidNotStart) {
    TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    {
        std::ofstream script(dir / "bin/Xvfb");
        script << "#!/bin/sh\necho '(EE) Fatal server error: no screens found' >&2\nexit 3\n";
    }
    std::filesystem::permissions(dir / "bin/Xvfb", std::filesystem::perms::owner_all);
    char const* path = std::getenv("PATH");
    std::string const saved = path ? path : "";
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    std::string error;
    auto const started = std::chrono::steady_clock::now();
    try {
        XServer::start(dir.path());
    } catch (std::runtime_error const& e) {
        error = e.what();
    }
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_NE(error.find("Xvfb did not report a display (exited with status 3)"), std::string::npos) << error;
    EXPECT_NE(error.find("(EE) Fatal server error: no screens found"), std::string::npos) << error;
}

// Gives up the test run (exit code 99) if the scenario stalls. The timer
// goes with the guard, before the shell it names.
class ExitAfter {
public:
    ExitAfter(GtkShell& shell, std::chrono::seconds limit)
        : source_(g_timeout_source_new_seconds(static_cast<guint>(limit.count()))) {
        g_source_set_callback(
            source_,
            [](gpointer data) -> gboolean {
                static_cast<GtkShell*>(data)->request_exit(99);
                return G_SOURCE_REMOVE;
            },
            &shell, nullptr);
        g_source_attach(source_, nullptr);
    }
    ~ExitAfter() {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    ExitAfter(ExitAfter const&) = delete;
    ExitAfter& operator=(ExitAfter const&) = delete;

private:
    GSource* source_;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);  // polling interval
    }
    return true;
}

TEST_F(GtkShellTest, WindowCallsFromOtherThreadsAndTheExitRequest) {
    GtkShell shell((dir / "shell").string(), (dir / "logs").string());
    ExitAfter stall(shell, 60s);
    std::thread worker;
    std::vector<RunEvent> events;
    std::thread::id const main_thread = std::this_thread::get_id();
    bool handlers_on_main = true;

    std::optional<bool> visible;
    std::optional<PhysicalSize> size;
    std::optional<PhysicalPosition> position_before_map, position;
    std::vector<MonitorInfo> monitors;
    std::vector<int> order;
    std::mutex order_mutex;

    int code = shell.run([&](RunEvent e) {
        events.push_back(e);
        handlers_on_main = handlers_on_main && std::this_thread::get_id() == main_thread;
        if (e != RunEvent::Ready) return;
        worker = std::thread([&] {
            auto w = shell.window("main");
            position_before_map = w->outer_position();
            w->set_size(PhysicalSize{640, 480});
            w->show();
            eventually([&] { return w->is_visible() == true; });
            visible = w->is_visible();
            size = w->inner_size();
            monitors = w->available_monitors();
            eventually([&] { return w->outer_position().has_value(); });
            position = w->outer_position();
            for (int i = 0; i < 3; ++i)
                shell.run_on_main([&, i] {
                    std::lock_guard lock(order_mutex);
                    order.push_back(i);
                });
            shell.request_exit(7);
            shell.request_exit(8);  // a second request changes nothing
        });
    });
    worker.join();

    EXPECT_EQ(code, 7);
    EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
    EXPECT_TRUE(handlers_on_main);
    EXPECT_EQ(position_before_map, std::nullopt) << "a window never shown has no position";
    EXPECT_EQ(visible, true);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 640u);
    EXPECT_EQ(size->height, 480u);
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].size.width, 1600u);
    EXPECT_EQ(monitors[0].size.height, 1000u);
    EXPECT_TRUE(position);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2})) << "queued work runs in order, before the exit";

    // After the loop a getter from another thread answers nothing at once.
    auto started = std::chrono::steady_clock::now();
    std::optional<bool> late = true;
    std::thread([&] { late = shell.window("main")->is_visible(); }).join();
    EXPECT_EQ(late, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// Work queued for a shell's main thread that its loop never ran (an exit
// request, menu changes, a window call, work handed in by a caller) goes
// with the shell: the next main loop to run, here the test's own, runs none
// of it.
TEST_F(GtkShellTest, WorkQueuedForAShellThatIsGoneNeverRuns) {
    std::atomic<int> ran{0};
    {
        GtkShell shell((dir / "shell").string(), (dir / "logs").string());
        shell.set_menu({MenuItem{.label = "Tools", .children = {MenuItem{.id = "check", .label = "Check"}}}});
        std::thread([&] {
            shell.request_exit(5);
            shell.set_menu({MenuItem{.id = "check", .label = "Check"}});
            EXPECT_TRUE(shell.update_menu_item("check", false, std::string("Checking")));
            shell.window("main")->show();
            shell.run_on_main([&] { ++ran; });
        }).join();
    }
    drain_main_context();
    EXPECT_EQ(ran, 0);
}

// A window's content manager that outlives the window (a reference held
// elsewhere) reaches nothing of the window with a message it delivers later.
TEST_F(GtkShellTest, AMessageAfterItsWindowIsGoneReachesNothing) {
    GtkShell shell((dir / "shell").string(), (dir / "logs").string());
    auto main = std::dynamic_pointer_cast<WebWindow>(shell.window("main"));
    ASSERT_TRUE(main && main->web_view());
    auto* content = WEBKIT_USER_CONTENT_MANAGER(
        g_object_ref(webkit_web_view_get_user_content_manager(main->web_view())));
    main->destroy();
    EXPECT_EQ(shell.window("main"), nullptr);
    gboolean handled = FALSE;
    std::string const signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
    g_signal_emit_by_name(content, signal.c_str(), nullptr, nullptr, &handled);
    EXPECT_FALSE(handled);
    g_object_unref(content);
}

// The page and the native side talk both ways: replies resolve and reject the
// page's promises (also when answered from another thread), a facility call
// that does not exist is refused by the shell itself, and an emitted event
// reaches a listener in the page.
TEST_F(GtkShellTest, BridgeRoundTrips) {
    GtkShell shell((dir / "shell").string(), (dir / "logs").string());
    ExitAfter stall(shell, 90s);
    std::map<std::string, Json> seen;
    std::vector<std::string> labels;
    std::thread replier;

    constexpr char const* kScript = R"JS(
        const R = window.__RAVEL__;
        R.listen("ping", (p) => R.invoke("pong", { value: p }));
        R.invoke("echo", { x: 1 })
          .then((v) => R.invoke("got", { v }))
          .then(() => R.invoke("fail"))
          .catch((e) => R.invoke("caught", { e }))
          .then(() => R.invoke("plugin:nope|x"))
          .catch((e) => R.invoke("caught2", { e }))
          .then(() => R.invoke("raw_call", new Uint8Array([1, 2])));
    )JS";

    shell.set_invocation_handler([&](Invocation inv) {
        seen[inv.command] = inv.payload;
        labels.push_back(inv.window_label);
        std::string const& cmd = inv.command;
        if (cmd == "was_clean_shutdown") {
            inv.reply.resolve(Json(false));
        } else if (cmd == "frontend_ready") {
            inv.reply.resolve(Json(nullptr));
            shell.window("main")->eval_script(kScript);
        } else if (cmd == "echo") {
            replier = std::thread([reply = std::move(inv.reply)]() mutable {
                reply.resolve(Json{{"y", Json::array({1, "two", nullptr})}});
            });
        } else if (cmd == "fail") {
            inv.reply.reject(Json{{"kind", "gitFailed"}, {"message", "no"}});
        } else if (cmd == "caught2") {
            inv.reply.resolve(Json(nullptr));
        } else if (cmd == "raw_call") {
            EXPECT_TRUE(inv.raw_payload);
            inv.reply.resolve(Json(nullptr));
            shell.emit("ping", Json{{"n", 5}});
        } else if (cmd == "pong") {
            inv.reply.resolve(Json(nullptr));
            shell.request_exit(3);
        } else {
            inv.reply.resolve(Json(nullptr));
        }
    });
    int code = shell.run([](RunEvent) {});
    if (replier.joinable()) replier.join();

    ASSERT_EQ(code, 3) << "the exchange did not finish";
    EXPECT_EQ(seen["echo"], (Json{{"x", 1}}));
    EXPECT_EQ(seen["got"], (Json{{"v", {{"y", Json::array({1, "two", nullptr})}}}}));
    EXPECT_EQ(seen["caught"], (Json{{"e", {{"kind", "gitFailed"}, {"message", "no"}}}}));
    EXPECT_EQ(seen["caught2"], (Json{{"e", "Command plugin:nope|x not found"}}));
    EXPECT_FALSE(seen.contains("plugin:nope|x"));
    EXPECT_EQ(seen["pong"], (Json{{"value", {{"n", 5}}}}));
    for (auto const& label : labels) EXPECT_EQ(label, "main");
}

// The application's own front end answers the health check: the probe that
// emits "wake-from-sleep" to the page sees its wake_pong within the deadline,
// so the page is never taken for unresponsive and reloaded.
TEST_F(GtkShellTest, TheFrontEndAnswersTheWakeProbe) {
    GtkShell shell((dir / "shell").string(), (dir / "logs").string());
    ExitAfter stall(shell, 90s);
    std::atomic<std::uint64_t> pongs{0};
    std::optional<ProbeOutcome> outcome;
    std::thread prober;
    shell.set_invocation_handler([&](Invocation inv) {
        if (inv.command == "wake_pong") pongs.fetch_add(1);
        bool const ready = inv.command == "frontend_ready";
        inv.reply.resolve(Json(inv.command == "wake_pong" ? Json(pongs.load()) : Json(false)));
        if (ready && !prober.joinable())
            prober = std::thread([&] {
                outcome = probe_front_end(shell, pongs, 30s);
                shell.request_exit(0);
            });
    });
    int code = shell.run([](RunEvent) {});
    if (prober.joinable()) prober.join();
    EXPECT_EQ(code, 0) << "the exchange did not finish";
    EXPECT_EQ(outcome, ProbeOutcome::Answered);
    EXPECT_EQ(pongs.load(), 1u);
}

// A window hands a PNG image of its page when asked from another thread;
// on the main thread, where the image could never arrive, it refuses.
TEST_F(GtkShellTest, SavesASnapshotOfThePage) {
    GtkShell shell((dir / "shell").string(), (dir / "logs").string());
    ExitAfter stall(shell, 60s);
    std::expected<std::string, std::string> from_worker = std::unexpected(std::string("not run"));
    std::expected<std::string, std::string> from_main;
    std::thread worker;
    shell.set_invocation_handler([&](Invocation inv) {
        inv.reply.resolve(Json(nullptr));
        if (inv.command != "frontend_ready" || worker.joinable()) return;
        from_main = shell.window("main")->snapshot_png();
        worker = std::thread([&] {
            from_worker = shell.window("main")->snapshot_png();
            shell.request_exit(0);
        });
    });
    shell.run([&](RunEvent e) {
        if (e == RunEvent::Ready) shell.window("main")->show();
    });
    if (worker.joinable()) worker.join();
    EXPECT_FALSE(from_main);
    ASSERT_TRUE(from_worker) << from_worker.error();
    EXPECT_EQ(from_worker->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// A window on an outside page: its script runs at document start, its
// navigation handler sees every navigation and cancels what it refuses, its
// title follows the page, and close (a close request) differs from destroy.
TEST_F(GtkShellTest, OpensAWindowOnAnOutsidePage) {
    GtkShell shell((dir / "shell").string(), (dir / "logs").string());
    ExitAfter stall(shell, 60s);
    std::mutex mutex;
    std::vector<std::string> navigations;
    int close_requests = 0;
    std::string title, address, after_destroy;
    bool gone_after_close = false, gone_after_destroy = false;
    std::thread worker;
    auto request = [&](std::string url) {
        ExternalWindowRequest r;
        r.label = "preview";
        r.url = std::move(url);
        r.title = "Preview";
        r.width = 500;
        r.height = 400;
        r.min_width = 400;
        r.min_height = 300;
        r.init_script =
            "document.addEventListener('DOMContentLoaded', function () {"
            " document.title = 'from script ' + (window.__ZQ_PROBE || 'none');"
            " location.href = 'zq-ipc://action/close?data=1'; });";
        r.on_navigation = [&](std::string const& target) {
            std::lock_guard lock(mutex);
            navigations.push_back(target);
            return !target.starts_with("zq-ipc:");
        };
        r.on_close_requested = [&] {
            std::lock_guard lock(mutex);
            ++close_requests;
        };
        return r;
    };
    shell.run([&](RunEvent e) {
        if (e != RunEvent::Ready) return;
        worker = std::thread([&] {
            auto opened = shell.create_external_window(request("data:text/html,<title>page</title><p>hi</p>"));
            if (!opened) {
                shell.request_exit(1);
                return;
            }
            auto w = *opened;
            eventually([&] {
                std::lock_guard lock(mutex);
                return std::any_of(navigations.begin(), navigations.end(),
                                   [](auto const& n) { return n.starts_with("zq-ipc:"); });
            });
            eventually([&] { return w->title().value_or("").starts_with("from script"); });
            title = w->title().value_or("");
            address = w->url().value_or("");
            shell.emit("some-event", Json{{"n", 1}});  // not for outside pages; nothing breaks
            w->close();
            gone_after_close = eventually([&] { return shell.window("preview") == nullptr; });
            auto again = shell.create_external_window(request("data:text/html,<p>again</p>"));
            if (again) {
                (*again)->destroy();
                gone_after_destroy = eventually([&] { return shell.window("preview") == nullptr; });
                auto gone_title = (*again)->title();
                after_destroy = gone_title ? std::string() : gone_title.error();
            }
            shell.request_exit(0);
        });
    });
    if (worker.joinable()) worker.join();
    std::lock_guard lock(mutex);
    EXPECT_EQ(title, "from script none");
    EXPECT_TRUE(address.starts_with("data:text/html,")) << address;  // the cancelled navigation left it there
    ASSERT_FALSE(navigations.empty());
    EXPECT_TRUE(navigations.front().starts_with("data:text/html,"));
    EXPECT_TRUE(gone_after_close);
    EXPECT_EQ(close_requests, 1);  // destroy asks nothing
    EXPECT_TRUE(gone_after_destroy);
    EXPECT_EQ(after_destroy, "The window is gone");
}

// An outside page's frames are other sites (advertising, embeds): the
// window's script runs in the top-level frame only. Each script reports
// where it runs by a cancelled navigation; the frame, from another origin,
// reports its own load the same way.
TEST_F(GtkShellTest, AnOutsidePagesScriptRunsInItsTopFrameOnly) {
    GtkShell shell((dir / "shell").string(), (dir / "logs").string());
    ExitAfter stall(shell, 60s);
    std::mutex mutex;
    std::vector<std::string> reports;
    std::thread worker;
    // The frame's own page, in a data: address (an origin of its own).
    std::string const frame_page =
        "data:text/html,%3Cscript%3EaddEventListener('load',function()%7B"
        "location.href%3D'zq-ipc://page/frame-loaded'%7D)%3C/script%3E";
    ExternalWindowRequest r;
    r.label = "preview";
    r.url = "data:text/html,<title>top</title><iframe src=\"" + frame_page + "\"></iframe>";
    r.title = "Preview";
    r.init_script =
        "document.addEventListener('DOMContentLoaded', function () {"
        " location.href = 'zq-ipc://script/' + (window === window.top ? 'top' : 'frame'); });";
    r.on_navigation = [&](std::string const& target) {
        if (!target.starts_with("zq-ipc:")) return true;
        std::lock_guard lock(mutex);
        reports.push_back(target);
        return false;
    };
    bool reported = false;
    shell.run([&](RunEvent e) {
        if (e != RunEvent::Ready) return;
        worker = std::thread([&] {
            auto opened = shell.create_external_window(std::move(r));
            if (opened) {
                auto has = [&](std::string_view report) {
                    std::lock_guard lock(mutex);
                    return std::find(reports.begin(), reports.end(), report) != reports.end();
                };
                // The frame's load comes after its DOMContentLoaded, where an
                // injected script would have reported first.
                reported = eventually([&] {
                    return has("zq-ipc://script/top") &&
                           (has("zq-ipc://page/frame-loaded") || has("zq-ipc://script/frame"));
                });
                (*opened)->destroy();
            }
            shell.request_exit(0);
        });
    });
    if (worker.joinable()) worker.join();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(reported);
    std::sort(reports.begin(), reports.end());  // the two frames load side by side
    EXPECT_EQ(reports, (std::vector<std::string>{"zq-ipc://page/frame-loaded", "zq-ipc://script/top"}));
}

// Every byte but letters and digits as %XX, as encodeURIComponent would.
std::string percent_encoded(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The preview's own bridge in a web view: a frame from another origin on the
// previewed page tries the bridge's actions with whatever it was given, in
// its own frame and on the top-level one, and asks for nothing; the
// toolbar's own button still closes the window.
TEST_F(GtkShellTest, ThePreviewBridgeActsForTheTopFrameOnly) {
    GtkShell shell((dir / "shell").string(), (dir / "logs").string());
    ExitAfter stall(shell, 90s);
    TaskPool pool{TaskPool::Options{.name = "preview-gtk", .core_threads = 2}};
    auto preview = std::make_shared<PreviewState>();
    std::mutex mutex;
    std::vector<std::string> chats;
    shell.listen("preview-console-to-chat", [&](Json const& payload) {
        std::lock_guard lock(mutex);
        chats.push_back(dump_json(payload));
    });
    std::string const frame_html =
        "<script>"
        "var forged = 'zq-ipc://action/console_to_chat?data=' +"
        " encodeURIComponent(JSON.stringify({action: 'console_to_chat', logs: 'from the frame'})) +"
        " '&token=' + encodeURIComponent(window.__ZQ_PREVIEW_TOKEN || '');"
        "location.href = forged;"
        "try { top.location.href = forged; } catch (e) {}"
        "parent.postMessage('frame-done', '*');"
        "</script>";
    std::string const page_html =
        "<title>page</title><script>addEventListener('message', function (e) {"
        " if (e.data === 'frame-done') document.title = 'frame-done'; });</script>"
        "<iframe src=\"data:text/html," + percent_encoded(frame_html) + "\"></iframe>";
    bool opened = false, frame_done = false, closed = false;
    std::thread worker;
    shell.run([&](RunEvent e) {
        if (e != RunEvent::Ready) return;
        worker = std::thread([&] {
            // No callback port: every action goes as a navigation.
            auto open = preview::open_preview_window(
                {shell, pool, preview, dir.path()},
                {"data:text/html," + percent_encoded(page_html), "App", "/srv/app", 800, 600, std::nullopt});
            opened = open.has_value();
            auto w = shell.window("preview");
            if (opened && w) {
                frame_done = eventually([&] { return w->title().value_or("") == "frame-done"; });
                w->eval_script("document.querySelector('#__zq_toolbar button[title=\"Close Preview\"]').click();");
                closed = eventually([&] { return shell.window("preview") == nullptr; });
            }
            (void)preview::close_preview_window(shell, *preview);
            shell.request_exit(0);
        });
    });
    if (worker.joinable()) worker.join();
    pool.shutdown();
    EXPECT_TRUE(opened);
    EXPECT_TRUE(frame_done);
    EXPECT_TRUE(closed);  // the bridge's own action, after the frame's
    std::lock_guard lock(mutex);
    EXPECT_TRUE(chats.empty()) << ::testing::PrintToString(chats);
}

// The preview's screenshot in a web view, in a temporary folder where a
// neighbour planted entries of its own at every name it could take, from one
// second back to 25 s ahead: the window's main thread opens no file for it,
// so it never waits at a pipe, and the image goes to a private file of its
// own beside them, which are left as they were.
TEST_F(GtkShellTest, ThePreviewScreenshotGoesBesideANeighboursEntries) {
    SharedFolder shared(dir / "tmp");
    ScopedEnv env;
    env.set("TMPDIR", shared.path().string());
    IgnoredSigpipe sigpipe;
    GtkShell shell((dir / "shell").string(), (dir / "logs").string());
    ExitAfter stall(shell, 240s);
    TaskPool pool{TaskPool::Options{.name = "preview-gtk", .core_threads = 2}};
    auto preview = std::make_shared<PreviewState>();
    bool opened = false, planted = true;
    std::thread worker;
    shell.run([&](RunEvent e) {
        if (e != RunEvent::Ready) return;
        worker = std::thread([&] {
            auto open = preview::open_preview_window(
                {shell, pool, preview, dir.path()},
                {"data:text/html,<title>page</title><p>page</p>", "App", "/srv/app", 640, 480, std::nullopt});
            opened = open.has_value();
            for (auto const kind : kNeighbourPlants) {
                if (!opened) break;
                SCOPED_TRACE(describe(kind));
                if (!(planted = shared.plant(kind, names_by_the_millisecond("ravelthorn-screenshot-", ".png")))) break;
                auto shot = capture_screenshot_inner(shell);
                shared.release_pipe_writers();  // a main thread waiting at one goes on
                EXPECT_TRUE(shot) << shot.error();
                if (shot) {
                    struct ::stat st {};
                    EXPECT_TRUE(::lstat(shot->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                                st.st_nlink == 1 && (st.st_mode & 07777) == 0600)
                        << *shot;
                    EXPECT_EQ(read_text(*shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
                    if (shared.planted_at(*shot))
                        ADD_FAILURE() << "the screenshot went to the neighbour's " << *shot;
                    else
                        std::filesystem::remove(*shot);
                }
                EXPECT_TRUE(shared.untouched());
                shared.clear();
            }
            (void)preview::close_preview_window(shell, *preview);
            shell.request_exit(0);
        });
    });
    if (worker.joinable()) worker.join();
    pool.shutdown();
    EXPECT_TRUE(opened);
    if (!planted) GTEST_SKIP() << "this process cannot plant another user's entries";
}

}  // namespace
}  // namespace ravel::test
