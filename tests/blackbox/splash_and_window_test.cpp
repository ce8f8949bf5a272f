// The splash hand-over, the saved window bounds, the menu and the window
// commands as the headless harness shows them (no display: no splash).
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// Everything the application saves lands below dir, so a test can plant a window state, run a
// Harness on it and read the result once that Harness has ended.
struct SplashAndWindow : ::testing::Test {
    TempDir dir;
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
    std::filesystem::path window_state() {
        return dir / "home/.local/share/dev.ravelthorn.desktop/window-state.json";
    }
    std::string log() { return read_text(dir / "home/.local/state/dev.ravelthorn.desktop/logs/ravelthorn.log"); }
    // Gives null for text that does not parse. Looking up "maximized" in it then yields null,
    // which equals neither true nor false, so the comparison fails instead of the test crashing.
    Json saved_bounds() {
        auto j = parse_json(read_text(window_state()));
        return j ? *j : Json();
    }
};

// Counts the places where what begins, stepping on by one character, so overlapping matches count
// too: "aa" is found twice in "aaa".
std::size_t count(std::string const& text, std::string const& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(SplashAndWindow, SplashCommandsCheckTheirArgumentsAndOtherwiseAnswerNull) {
    Harness h(options());
    struct Case {
        char const* cmd;
        Json args;
        Json want;  // the ok value, or the error text under "err"
    };
    // The accepted rows include extremes: 1e300 is far beyond what an f32 can hold and an empty
    // label is no error. A number given as the string "50" is refused, not converted.
    Case const cases[] = {
        {"splash_progress", {{"pct", 50}, {"label", "Loading"}}, {{"ok", nullptr}}},
        {"splash_progress", {{"pct", 1e300}, {"label", ""}}, {{"ok", nullptr}}},
        {"splash_progress",
         {{"label", "x"}},
         {{"err", "invalid args `pct` for command `splash_progress`: command splash_progress missing required key pct"}}},
        {"splash_progress",
         {{"pct", "50"}, {"label", "x"}},
         {{"err", "invalid args `pct` for command `splash_progress`: invalid type: string \"50\", expected f32"}}},
        {"splash_progress",
         {{"pct", 5}},
         {{"err",
           "invalid args `label` for command `splash_progress`: command splash_progress missing required key label"}}},
        {"frontend_ready",
         {{"startupSessionRecoveryComplete", "yes"}},
         {{"err", "invalid args `startupSessionRecoveryComplete` for command `frontend_ready`: invalid type: string "
                  "\"yes\", expected a boolean"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(dump_json(c.args));
        auto reply = h.call(c.cmd, c.args);
        // The key present in want decides which side of the reply is compared.
        if (c.want.contains("ok")) EXPECT_EQ(reply["ok"], c.want["ok"]) << reply;
        else EXPECT_EQ(reply["err"], c.want["err"]) << reply;
    }
    EXPECT_EQ(h.close_and_wait(), 0);
    // The only frontend_ready row is a refused one, so not a single reveal line may be in the log.
    EXPECT_EQ(count(log(), "frontend_ready: revealed"), 0u) << "a refused call never ran its body";
}

TEST_F(SplashAndWindow, FrontendReadyRevealsOnEveryCallAndTheBoundsFollowTheWindow) {
    {
        // No frontend_ready: the window was never placed, and exit saves the
        // unplaced bounds.
        Harness h(options());
        EXPECT_EQ(h.close_and_wait(), 0);
        EXPECT_EQ(saved_bounds()["maximized"], false);
    }
    // The exit above saved a state. Without removing it the next start would find those bounds and
    // not count as a first run.
    std::filesystem::remove(window_state());
    {
        Harness h(options());
        // The three calls leave the argument out, give it as true and give it as null; all are
        // accepted and each one reveals the window.
        EXPECT_EQ(h.call("frontend_ready", Json::object())["ok"], nullptr);
        EXPECT_EQ(h.call("frontend_ready", {{"startupSessionRecoveryComplete", true}})["ok"], nullptr);
        EXPECT_EQ(h.call("frontend_ready", {{"startupSessionRecoveryComplete", nullptr}})["ok"], nullptr);
        // The bounds are written on exit, so the application has to end before the file is read.
        EXPECT_EQ(h.close_and_wait(), 0);
    }
    std::string text = log();
    EXPECT_EQ(count(text, "[splash] frontend_ready: revealed main window, closed splash (idempotent)"), 3u);
    // Every reveal found no saved state: first run, maximised.
    EXPECT_EQ(count(text, "[window-state] first run — opening maximized"), 3u);
    Json saved = saved_bounds();
    EXPECT_EQ(saved["maximized"], true);
    // Position 0 means the file begins with this text, which pins both the indentation and x as
    // the first key.
    EXPECT_EQ(read_text(window_state()).find("{\n  \"x\": "), 0u) << "indented, keys in order";

    // Saved, unmaximised, on screen: restored as saved and saved again so.
    write_text(window_state(), R"({"x": 40, "y": 30, "width": 900, "height": 700, "maximized": false})");
    {
        Harness h(options());
        h.call("frontend_ready", Json::object());
        // Ending by SIGTERM must save the bounds as well and still exit with 0, just like the end
        // of standard input.
        EXPECT_EQ(h.signal_and_wait(SIGTERM), 0);
    }
    // Compares the whole object, so a bound that shifted between restoring and saving would be
    // caught.
    EXPECT_EQ(saved_bounds(), (Json{{"x", 40}, {"y", 30}, {"width", 900}, {"height", 700}, {"maximized", false}}));

    // Off-screen: maximised, with its own line.
    write_text(window_state(), R"({"x": -9000, "y": 30, "width": 900, "height": 700, "maximized": false})");
    {
        Harness h(options());
        // With x at -9000 and a width of 900 the window's right edge would be at -8100, out of
        // sight.
        h.call("frontend_ready", Json::object());
        EXPECT_EQ(h.close_and_wait(), 0);
    }
    EXPECT_EQ(count(log(), "[window-state] saved bounds are off-screen — opening maximized"), 1u);
    // The planted file said false, so true shows that the exit saved the state the window really
    // had.
    EXPECT_EQ(saved_bounds()["maximized"], true);
}

TEST_F(SplashAndWindow, TheUpdateItemEmitsAndTheHelpItemOpensTheBrowser) {
    Harness h(options());
    // The item that emits an event goes last, after one that only opens the browser and one that
    // does not exist, so the wait below also covers an unknown id not stopping the application.
    for (char const* id : {"help_website", "no_such_item", "check_for_updates"})
        h.send_line(dump_json(Json{{"menu", id}}));
    // Menu lines are sent without waiting for a reply, unlike call(), so the event is the sign
    // that the item was handled.
    ASSERT_TRUE(h.wait_for([](Json const& j) { return j.value("event", "") == "open-update-modal"; }));
    EXPECT_EQ(h.close_and_wait(), 0);
    auto events = h.events("open-update-modal");
    // Has to hold before events[0] is read.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["payload"], nullptr);
    // One line for three items: neither the unknown id nor the update item opens the browser.
    EXPECT_EQ(count(log(), "[shell] open https://"), 1u);
}

TEST_F(SplashAndWindow, WindowAndUpdateMenuCommands) {
    Harness h(options());
    struct Case {
        char const* cmd;
        Json args;
        Json want;
    };
    // Attention is switched on and off again, and both answer null. The integer 1 is not taken for
    // true, so hidden needs a real boolean.
    Case const cases[] = {
        {"enable_update_menu_item", {{"version", "2.0.1"}}, {{"ok", nullptr}}},
        {"enable_update_menu_item",
         Json::object(),
         {{"err", "invalid args `version` for command `enable_update_menu_item`: command enable_update_menu_item "
                  "missing required key version"}}},
        {"disable_update_menu_item", Json::object(), {{"ok", nullptr}}},
        {"set_window_attention", {{"active", true}}, {{"ok", nullptr}}},
        {"set_window_attention", {{"active", false}}, {{"ok", nullptr}}},
        {"set_window_attention",
         Json::object(),
         {{"err", "invalid args `active` for command `set_window_attention`: command set_window_attention missing "
                  "required key active"}}},
        {"set_native_chrome", {{"hidden", true}}, {{"ok", nullptr}}},
        {"set_native_chrome",
         {{"hidden", 1}},
         {{"err", "invalid args `hidden` for command `set_native_chrome`: invalid type: integer `1`, expected a "
                  "boolean"}}},
    };
    for (auto const& c : cases) {
        // The command is part of the trace because three rows have the same empty arguments.
        SCOPED_TRACE(std::string(c.cmd) + " " + dump_json(c.args));
        auto reply = h.call(c.cmd, c.args);
        if (c.want.contains("ok")) EXPECT_EQ(reply["ok"], c.want["ok"]) << reply;
        else EXPECT_EQ(reply["err"], c.want["err"]) << reply;
    }
    // The refused calls must not keep the application from ending normally.
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
