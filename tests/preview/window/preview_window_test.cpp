/*
 * Takes the preview window through its life on a fake shell: opening, replacing, console capture,
 * toolbar actions, commands and closing. Tests open it through the fixture, play the page by
 * setting titles or navigating, and read the effects from the PreviewState, the shell's events and
 * the temporary home. The token in the PreviewState ties a page to its window: the page script
 * carries it, and "zq-ipc" navigations must bring it back. Much of the work happens later on the
 * pool or in a polling loop, so tests wait for what should come and pause before checking that
 * nothing else did.
 */
#include "preview/window/preview_window.h"

#include <filesystem>
#include <regex>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "preview/preview_screenshot.h"
#include "preview/window/page_script.h"
#include "runtime/task_pool.h"
#include "support/fake_shell.h"
#include "support/scoped_env.h"
#include "support/sync.h"
#include "support/temp_dir.h"

// The preview window on the test shell: a MemoryWindow stands for the web
// view, the test plays the page (its title, its navigations) and the user.

namespace ravel::preview {
namespace {

using namespace std::chrono_literals;
using test::eventually;
namespace fs = std::filesystem;

struct PreviewWindow : ::testing::Test {
    test::FakeShell shell;
    TaskPool pool{TaskPool::Options{.name = "preview-test", .core_threads = 3}};
    std::shared_ptr<PreviewState> preview = std::make_shared<PreviewState>();
    test::TempDir home;
    test::ScopedEnv env;

    // The screenshots the toolbar takes go to a temporary folder of the
    // test's own.
    void SetUp() override {
        fs::create_directories(home / "tmp");
        env.set("TMPDIR", (home / "tmp").string());
    }

    // Closing comes first so that the window's polling is cancelled before the pool shuts down. A
    // test may have closed the window already, since closing twice succeeds.
    void TearDown() override {
        (void)close_preview_window(shell, *preview);
        pool.shutdown();
    }

    // The temporary home is handed in so that the console log file is written below it and not in
    // the user's own home. Without a port, the page script gets a token but no callback port.
    std::expected<void, std::string> open(std::string url = "http://localhost:5173/",
                                          std::optional<std::uint16_t> port = 4242) {
        return open_preview_window({shell, pool, preview, home.path()},
                                   {url, "App", "/srv/app", 1024, 768, port});
    }
    // Looks the window up by its label at each call, so the answer changes when the window is
    // replaced and is empty after a failed open. A test that wants to watch the old window has to
    // keep its own pointer.
    std::shared_ptr<MemoryWindow> window() { return shell.fake_window("preview"); }
    std::size_t closed_events() { return shell.events("preview-window-closed").size(); }
};

TEST_F(PreviewWindow, OpensOneLabelledWindowWithTheBridgeAndAFreshToken) {
    ASSERT_TRUE(open());
    auto w = window();
    ASSERT_TRUE(w);
    auto const& request = w->external_request();
    EXPECT_EQ(request.title, "Ravelthorn Preview \u2014 App");
    EXPECT_EQ(request.url, "http://localhost:5173/");
    EXPECT_EQ(std::tie(request.width, request.height, request.min_width, request.min_height),
              std::make_tuple(1024u, 768u, 400u, 300u));
    // Both values stand ahead of the page script in the text, so they are set by the time it runs.
    EXPECT_TRUE(request.init_script.starts_with("window.__ZQ_CALLBACK_PORT = 4242;\nwindow.__ZQ_PREVIEW_TOKEN = \""));
    EXPECT_NE(request.init_script.find(std::string(kPageScriptGuard)), std::string::npos);
    EXPECT_TRUE(preview_page_script().starts_with(kPageScriptGuard));
    EXPECT_EQ(w->focus_count(), 1);
    EXPECT_EQ(*preview->preview_project.lock(), "/srv/app");
    EXPECT_EQ(preview->listener_ids.lock()->size(), 3u);

    // The page's token opens the callback routes; it changes with the window.
    auto const token = preview->preview_token.lock()->value_or("");
    EXPECT_NE(request.init_script.find(token), std::string::npos);
    EXPECT_TRUE(preview->preview_token_matches(token));
    // The match has to be exact: neither a longer text that begins with the token nor an empty one
    // will do.
    EXPECT_FALSE(preview->preview_token_matches(token + "x"));
    EXPECT_FALSE(preview->preview_token_matches(""));

    // Without a callback port the page still gets a token: its navigations carry it.
    ASSERT_TRUE(open("http://localhost:5173/", std::nullopt));
    auto const& portless = window()->external_request().init_script;
    auto const fresh = preview->preview_token.lock()->value_or("");
    EXPECT_TRUE(portless.starts_with("window.__ZQ_PREVIEW_TOKEN = \"" + fresh + "\";\n(function () {\n" +
                                     std::string(kPageScriptGuard)))
        << portless.substr(0, 80);
    EXPECT_EQ(portless.find("__ZQ_CALLBACK_PORT = "), std::string::npos);
    // Opening again drew a new token, so the one held by the replaced page no longer matches.
    EXPECT_FALSE(preview->preview_token_matches(token));
}

TEST_F(PreviewWindow, OpeningAgainReplacesTheWindowQuietlyAndEmptiesTheConsole) {
    ASSERT_TRUE(open());
    preview->append_console_entry({"warn", "t", "old", "u", std::nullopt});
    auto first = window();
    ASSERT_TRUE(open("http://localhost:3000/"));
    EXPECT_TRUE(first->gone());
    EXPECT_NE(window(), first);
    EXPECT_EQ(closed_events(), 0u);  // destroyed without a close request
    EXPECT_TRUE(get_preview_console_logs(*preview).empty());
    // Still three and not six: the first window's listeners were removed, otherwise one toolbar
    // event would be handled twice.
    EXPECT_EQ(preview->listener_ids.lock()->size(), 3u);

    // A bad address fails after the old window and the console are gone.
    preview->append_console_entry({"warn", "t", "old", "u", std::nullopt});
    auto bad = open("http://[::1/");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid URL");
    EXPECT_EQ(open("/index.html").error(), "relative URL without a base");
    EXPECT_FALSE(window());
    EXPECT_TRUE(get_preview_console_logs(*preview).empty());

    // The shell's own reason is kept behind the prefix, so the error tells both the step and the
    // cause.
    shell.fail_window_creation("no display");
    EXPECT_EQ(open().error(), "Failed to create preview window: no display");
}

TEST_F(PreviewWindow, ConsoleBatchesArriveThroughTheTitle) {
    ASSERT_TRUE(open());
    // The page hands its console over as a title: a fixed prefix followed by a JSON array. Of the
    // three entries here all are kept in memory, but only the error and the warning are announced,
    // and the plain log line stays out of the file as well.
    window()->set_page_title(
        R"(__ZQ_CONSOLE__[{"level":"error","ts":"2026-12-18T09:00:00.000Z","msg":"boom","url":"http://localhost:5173/","stack":"at x"},)"
        R"({"level":"log","ts":"2026-12-18T09:00:00.001Z","msg":"hello","url":"http://localhost:5173/"},)"
        R"({"level":"warn","ts":"2026-12-18T09:00:00.002Z","msg":"careful","url":"http://localhost:5173/"}])");
    ASSERT_TRUE(eventually([&] { return get_preview_console_logs(*preview).size() == 3; }, 5s));
    window()->set_page_title("App");  // what the restoring script does in a page
    auto entries = shell.events("preview-console-entry");
    ASSERT_EQ(entries.size(), 2u);  // the log line is kept, not announced
    EXPECT_EQ(dump_json(entries[1].payload),
              R"({"level":"warn","ts":"2026-12-18T09:00:00.002Z","msg":"careful","url":"http://localhost:5173/","stack":null})");
    auto file = read_file(home.path() / ".ravelthorn" / "preview-console.log");
    ASSERT_TRUE(file);
    EXPECT_NE(file->find("\"msg\":\"careful\""), std::string::npos);
    EXPECT_EQ(file->find("hello"), std::string::npos);
    // The page's own title comes back after the hand-over.
    bool restored = false;
    // Scripts sent to the window are recorded, so it is enough to find one that compares the title
    // with the saved original.
    for (auto const& s : window()->scripts()) restored |= s.find("__ZQ_ORIGINAL_TITLE !==") != std::string::npos;
    EXPECT_TRUE(restored);

    // A batch with one bad element is dropped whole, through either channel.
    window()->set_page_title(R"(__ZQ_CONSOLE__[{"level":"error","ts":"t","msg":"no url"}])");
    // The first event carries its batch as JSON text with a number for ts, the second as a parsed
    // array. Only the second is well formed, so the count goes from three to four.
    shell.emit("preview-console-batch", Json(R"([{"level":"error","ts":1,"msg":"m","url":"u"}])"));
    shell.emit("preview-console-batch",
               Json::parse(R"([{"level":"error","ts":"t2","msg":"via event","url":"u"}])"));
    ASSERT_TRUE(eventually([&] { return get_preview_console_logs(*preview).size() == 4; }, 5s));
    std::this_thread::sleep_for(700ms);  // a polling tick reads the bad title meanwhile
    auto logs = get_preview_console_logs(*preview);
    EXPECT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs.back().msg, "via event");
}

TEST_F(PreviewWindow, ClosingEmitsOnceWhenAskedAndOnceWhenTheWindowVanishes) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(close_preview_window(shell, *preview));
    EXPECT_EQ(closed_events(), 1u);
    // The event names the project although the state has forgotten it by now, so the path must be
    // taken out before the state is cleared.
    EXPECT_EQ(shell.events("preview-window-closed")[0].payload, "/srv/app");
    EXPECT_FALSE(preview->preview_project.lock()->has_value());
    EXPECT_FALSE(preview->preview_token.lock()->has_value());  // the closed page's token opens nothing
    EXPECT_TRUE(close_preview_window(shell, *preview));  // twice is fine
    // Leaves time for a polling tick, which would find the window gone and report it a second time
    // if closing had not stopped the loop.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(closed_events(), 1u);  // the cancelled polling stays quiet

    // A web view that goes away by itself is noticed by the polling.
    ASSERT_TRUE(open());
    // Nothing asks for this close, so only the polling can report it. The count of two below
    // includes the event of the first close.
    window()->destroy();
    EXPECT_TRUE(shell.wait_for_events("preview-window-closed", 2, 5s));
}

// A "zq-ipc" address as the bridge writes it: the action, its JSON data and
// the window's token.
std::string ipc_address(std::string const& action, Json const& data, std::string const& token,
                        std::string const& host = "action") {
    // Every byte other than an ASCII letter or digit becomes a percent code, so "{" turns into %7B
    // and a character of several bytes into several codes. The loop variable is unsigned because
    // isalnum is undefined for negative values.
    auto encode = [](std::string_view text) {
        std::string encoded;
        for (unsigned char c : text) {
            if (std::isalnum(c)) encoded.push_back(static_cast<char>(c));
            else encoded += fmt::format("%{:02X}", c);
        }
        return encoded;
    };
    // The token goes last, and the forged addresses further down rely on that when they cut it
    // off. Host and action are written as they are, so they must be plain words.
    return "zq-ipc://" + host + "/" + action + "?data=" + encode(dump_json(data)) + "&token=" + encode(token);
}

TEST_F(PreviewWindow, ToolbarActionsArriveAsNavigationsOrEvents) {
    ASSERT_TRUE(open());
    auto w = window();
    std::string const token = preview->preview_token.lock()->value_or("");
    auto nav = [&](std::string action, Json data, std::string host = "action") {
        return ipc_address(action, data, token, host);
    };
    // A set, because actions run on a pool of several threads and may finish in another order than
    // they were sent. It would hide duplicates, so the number of events is awaited separately.
    auto chat_texts = [&] {
        std::set<std::string> out;
        for (auto const& e : shell.events("preview-console-to-chat")) out.insert(e.payload.get<std::string>());
        return out;
    };
    // Ordinary navigations go through; "zq-ipc" ones are handled and cancelled.
    EXPECT_TRUE(w->page_navigates("http://localhost:5173/about"));
    EXPECT_FALSE(w->page_navigates(nav("console_to_chat", {{"action", "console_to_chat"}, {"logs", "[ERROR] x"}})));
    // Cancelled like the others, but its address must not reach the system's browser: the list of
    // opened addresses below holds the web address alone.
    EXPECT_FALSE(w->page_navigates(nav("open", {{"action", "open"}, {"url", "file:///etc/passwd"}})));
    EXPECT_FALSE(w->page_navigates(nav("console_to_chat", {{"action", "console_to_chat"}, {"logs", "any host"}}, "x")));
    EXPECT_FALSE(w->page_navigates("zq-ipc://action/console_to_chat?data=%7Bbroken&token=" + token));
    EXPECT_FALSE(w->page_navigates(nav("open", {{"action", "open"}, {"url", "HTTP://Example.COM/a b"}})));
    EXPECT_FALSE(w->page_navigates("zq-ipc://action/screenshot?token=" + token));
    EXPECT_EQ(w->url().value_or(""), "http://localhost:5173/about");

    ASSERT_TRUE(shell.wait_for_events("preview-console-to-chat", 2, 5s));
    ASSERT_TRUE(shell.wait_for_events("preview-screenshot-taken", 1, 5s));
    EXPECT_TRUE(fs::exists(shell.events("preview-screenshot-taken")[0].payload.get<std::string>()));
    ASSERT_TRUE(eventually([&] { return shell.opened().size() == 1; }, 5s));
    // Actions run later on the pool, so a wrongly accepted one gets a moment to show up before the
    // exact comparison.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(shell.opened(), std::vector<std::string>{"http://example.com/a%20b"});  // never the file

    // The payload may be JSON text, as in these two events, or an object that is already parsed,
    // as in the close below. The text without an action is dropped.
    shell.emit("preview-toolbar-action", Json(R"({"action":"console_to_chat","logs":"from event"})"));
    shell.emit("preview-toolbar-action", Json(R"({"logs":"no action"})"));
    ASSERT_TRUE(shell.wait_for_events("preview-console-to-chat", 3, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(chat_texts(), (std::set<std::string>{"[ERROR] x", "any host", "from event"}));
    shell.emit("preview-toolbar-action", Json::parse(R"({"action":"close"})"));
    // Checked without waiting, so the close has to be carried out before emit returns.
    EXPECT_TRUE(w->gone());
    EXPECT_EQ(closed_events(), 1u);
}

// Only the top-level frame's bridge holds the window's token. A navigation
// without it (a frame of the page, another site's script, the window opened
// before) is cancelled and asks for nothing.
TEST_F(PreviewWindow, NavigationActionsWithoutTheWindowsTokenDoNothing) {
    ASSERT_TRUE(open());
    std::string const earlier = preview->preview_token.lock()->value_or("");
    ASSERT_TRUE(open());
    auto w = window();
    std::string const token = preview->preview_token.lock()->value_or("");
    // If both windows had the same token, the row with the earlier one would prove nothing.
    ASSERT_NE(token, earlier);
    Json const chat = {{"action", "console_to_chat"}, {"logs", "forged"}};
    Json const browse = {{"action", "open"}, {"url", "https://example.com/"}};
    // Cuts from the last "&token=" to the end. The address must contain one, since erasing from
    // npos throws.
    auto without_token = [](std::string url) { return url.erase(url.rfind("&token=")); };
    struct Forged {
        char const* why;
        std::string url;
    } const forged[] = {
        {"no token", without_token(ipc_address("console_to_chat", chat, ""))},
        {"empty token", ipc_address("console_to_chat", chat, "")},
        {"the earlier window's token", ipc_address("open", browse, earlier)},
        {"a token one character short", ipc_address("open", browse, token.substr(1))},
        {"the token inside the data", ipc_address("console_to_chat", {{"action", "console_to_chat"}, {"logs", "x"},
                                                                      {"token", token}}, "")},
        {"a second token after a wrong one",
         ipc_address("screenshot", Json::object(), "wrong") + "&token=" + token},
        {"close without a token", "zq-ipc://action/close"},
    };
    for (auto const& f : forged) {
        SCOPED_TRACE(f.why);
        EXPECT_FALSE(w->page_navigates(f.url));  // cancelled, so the page stays
    }
    // The window's own token still works, and its action comes after the
    // forged ones on the same pool.
    ASSERT_TRUE(w->page_navigates("http://localhost:5173/here"));
    EXPECT_FALSE(w->page_navigates(ipc_address("console_to_chat", {{"action", "console_to_chat"}, {"logs", "real"}},
                                               token)));
    ASSERT_TRUE(shell.wait_for_events("preview-console-to-chat", 1, 5s));
    auto chats = shell.events("preview-console-to-chat");
    // One chat in total means that the rows which asked for a chat left no event behind; the
    // screenshot, open and close rows are covered by the checks after it.
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].payload, "real");
    EXPECT_TRUE(shell.events("preview-screenshot-taken").empty());
    EXPECT_TRUE(shell.opened().empty());
    EXPECT_FALSE(w->gone());
    EXPECT_EQ(w->url().value_or(""), "http://localhost:5173/here");
}

TEST_F(PreviewWindow, WindowCommandsNeedTheWindow) {
    // A missing window is a plain false for focusing, while the other commands give an error text.
    EXPECT_FALSE(focus_preview_window(shell));
    EXPECT_EQ(refresh_preview(shell).error(), "Preview window not open");
    EXPECT_EQ(navigate_preview(shell, "http://localhost:1/").error(), "Preview window not open");
    EXPECT_EQ(capture_screenshot_inner(shell).error(), "Preview window not open");

    ASSERT_TRUE(open());
    auto w = window();
    EXPECT_TRUE(focus_preview_window(shell));
    EXPECT_EQ(navigate_preview(shell, "docs/index.html").error(), "relative URL without a base");
    ASSERT_TRUE(navigate_preview(shell, "http://localhost:5173/docs"));
    ASSERT_TRUE(refresh_preview(shell));
    // Refreshing navigates to the current address again, which is why it appears twice. The
    // refused relative address left no entry, and the address the window was opened with is not
    // counted as a navigation.
    EXPECT_EQ(w->navigations(),
              (std::vector<std::string>{"http://localhost:5173/docs", "http://localhost:5173/docs"}));

    auto shot = capture_screenshot_inner(shell);
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_TRUE(std::regex_match(fs::path(*shot).filename().string(), std::regex(R"(ravelthorn-screenshot-\d+\.png)")));
    EXPECT_TRUE(fs::exists(*shot));
    fs::remove(*shot);
    // The window is still open, so this failure comes from the minimized state and has its own
    // message.
    w->set_minimized(true);
    EXPECT_EQ(capture_screenshot_inner(shell).error(), "Cannot screenshot minimized window");
}

}  // namespace
}  // namespace ravel::preview
