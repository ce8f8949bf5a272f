/*
 * Checks how a window's saved bounds are parsed, formatted, turned into a placement, and carried
 * between a shell and its state file. The first tests hand values straight to the parser, the
 * formatter and the placement rule. The later ones build a HeadlessShell on a temporary directory
 * and go through the file: apply_main_bounds reads it and sets up the main window,
 * capture_main_bounds writes the window's state back. A new shell on the same data folder plays
 * the next start of the application, so what it shows has to come from the file.
 */
#include "shell/window_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/headless_shell.h"
#include "support/file_strangers.h"
#include "support/pipe_deadline.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel {
namespace {

TEST(WindowState, ReadingNeedsAllFiveKeysOfTheRightType) {
    struct Case {
        char const* text;
        std::optional<WindowBounds> want;
    };
    WindowBounds const b{-1920, 40, 800, 600, false};
    // The bounds may come as an object in any key order, with extra keys ignored, or as an array
    // of the five values in order. A missing key, a repeated one or a wrong type refuses the whole
    // text; no default is filled in. The numbers probe the ranges: 2147483648 is one more than a
    // signed 32-bit x can hold, and a width of -1 is refused although x may be negative.
    Case const cases[] = {
        {R"({"x": -1920, "y": 40, "width": 800, "height": 600, "maximized": false})", b},
        {R"({"maximized": false, "height": 600, "width": 800, "y": 40, "x": -1920, "extra": [1]})", b},
        {R"([-1920, 40, 800, 600, false])", b},
        {R"({"x": -1920, "y": 40, "width": 800, "height": 600})", std::nullopt},
        {R"({"x": 1, "x": 2, "y": 40, "width": 800, "height": 600, "maximized": false})", std::nullopt},
        {R"({"x": "1", "y": 40, "width": 800, "height": 600, "maximized": false})", std::nullopt},
        {R"({"x": 2147483648, "y": 40, "width": 800, "height": 600, "maximized": false})", std::nullopt},
        {R"({"x": 0, "y": 40, "width": -1, "height": 600, "maximized": false})", std::nullopt},
        {R"({"x": 0, "y": 40, "width": 800, "height": 600, "maximized": 1})", std::nullopt},
        {R"([-1920, 40, 800, 600])", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_window_bounds(c.text);
        // Ends the test on a mismatch, so past this line got and c.want are both set or both
        // empty, and c.want can be dereferenced below.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->x, c.want->x);
            EXPECT_EQ(got->y, c.want->y);
            EXPECT_EQ(got->width, c.want->width);
            EXPECT_EQ(got->height, c.want->height);
            EXPECT_EQ(got->maximized, c.want->maximized);
        }
    }
}

TEST(WindowState, WritingIsIndentedWithTheKeysInOrder) {
    EXPECT_EQ(format_window_bounds(WindowBounds{-5, 7, 1440, 900, true}),
              "{\n  \"x\": -5,\n  \"y\": 7,\n  \"width\": 1440,\n  \"height\": 900,\n  \"maximized\": true\n}");
}

TEST(WindowState, PlacementRules) {
    // A monitor is given as position, size and scale. The primary covers x from 0 to 1919 and the
    // left one from -2560 to -1, so a window at x = -2000 is visible just while the left one is
    // attached.
    MonitorInfo const primary{{0, 0}, {1920, 1080}, 1.0};
    MonitorInfo const left{{-2560, 0}, {2560, 1440}, 1.0};
    struct Case {
        char const* name;
        std::optional<WindowBounds> saved;
        std::vector<MonitorInfo> monitors;
        BoundsPlacement want;
    };
    // A window is on screen when it shares at least one pixel with a monitor. Right and bottom
    // edges are exclusive: x = 1920 shares nothing with a 1920-wide monitor, while (1919, 1079)
    // shares its last pixel. The maximised flag wins over a position off screen, and an empty
    // monitor list restores the bounds as saved. In the last row the right edge is 2147483000 +
    // 4294967295 = 6442450295, which does not fit in 32 bits.
    Case const cases[] = {
        {"no saved state", std::nullopt, {primary}, BoundsPlacement::FirstRun},
        {"saved maximised", WindowBounds{5000, 5000, 10, 10, true}, {primary}, BoundsPlacement::Maximized},
        {"on the primary", WindowBounds{100, 100, 800, 600, false}, {primary}, BoundsPlacement::Restore},
        {"on a monitor to the left", WindowBounds{-2000, 100, 800, 600, false}, {primary, left},
         BoundsPlacement::Restore},
        {"left monitor detached", WindowBounds{-2000, 100, 800, 600, false}, {primary}, BoundsPlacement::OffScreen},
        {"touching the right edge only", WindowBounds{1920, 0, 100, 100, false}, {primary},
         BoundsPlacement::OffScreen},
        {"touching the bottom edge only", WindowBounds{0, 1080, 100, 100, false}, {primary},
         BoundsPlacement::OffScreen},
        {"ending at the left edge", WindowBounds{-100, 0, 100, 100, false}, {primary}, BoundsPlacement::OffScreen},
        {"one pixel of overlap", WindowBounds{1919, 1079, 800, 600, false}, {primary}, BoundsPlacement::Restore},
        {"monitors unknown", WindowBounds{90000, 90000, 10, 10, false}, {}, BoundsPlacement::Restore},
        {"a width that would wrap in 32 bits", WindowBounds{2147483000, 0, 4294967295u, 10, false}, {primary},
         BoundsPlacement::OffScreen},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_placement(c.saved, c.monitors), c.want);
    }
}

// Members are built in declaration order, so dir, in and out have to stay above shell, and dir
// above file, because those initialisers use them. In the other direction, shell is destroyed
// before the directory it works in.
struct HeadlessWindowState : ::testing::Test {
    test::TempDir dir;
    // Reads from /dev/null end at once and writes to it vanish, so the shell gets valid
    // descriptors with nobody at the other end.
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    HeadlessShell shell{in, out, (dir / "shell-data").string(), (dir / "logs").string()};
    std::filesystem::path file = dir / "shell-data" / "window-state.json";

    ~HeadlessWindowState() override {
        ::close(in);
        ::close(out);
    }
};

TEST_F(HeadlessWindowState, FirstRunMaximisesThenBoundsRoundTrip) {
    auto main = shell.window("main");
    ASSERT_TRUE(main);
    // With no file yet, the window is maximised and the file stays absent: applying does not save,
    // capture_main_bounds does.
    apply_main_bounds(shell);
    EXPECT_EQ(main->is_maximized(), true);
    EXPECT_FALSE(std::filesystem::exists(file));

    capture_main_bounds(shell);
    auto saved = parse_window_bounds(test::read_text(file));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->maximized);

    // A restored, unmaximised window on screen gets its size and position.
    test::write_text(file, format_window_bounds(WindowBounds{10, 20, 800, 600, false}));
    // The first shell's window is already maximised, so a second shell on the same folder is
    // needed to show what the file brings.
    HeadlessShell fresh{in, out, (dir / "shell-data").string(), (dir / "logs").string()};
    apply_main_bounds(fresh);
    auto w = fresh.window("main");
    EXPECT_EQ(w->is_maximized(), false);
    EXPECT_EQ(w->outer_position()->x, 10);
    EXPECT_EQ(w->outer_position()->y, 20);
    EXPECT_EQ(w->inner_size()->width, 800u);
    EXPECT_EQ(w->inner_size()->height, 600u);
}

TEST_F(HeadlessWindowState, OffScreenOrDamagedStateMaximises) {
    // The first text parses but lies off screen at x = 5000, the second lacks the maximized key,
    // and the third is not JSON. They must all end as a first run does.
    for (char const* text : {R"({"x": 5000, "y": 0, "width": 100, "height": 100, "maximized": false})",
                             R"({"x": 0, "y": 0, "width": 100, "height": 100})", "garbage"}) {
        SCOPED_TRACE(text);
        test::write_text(file, text);
        HeadlessShell fresh{in, out, (dir / "shell-data").string(), (dir / "logs").string()};
        apply_main_bounds(fresh);
        EXPECT_EQ(fresh.window("main")->is_maximized(), true);
        // None of the texts has an x of 100, so this value cannot be a position taken from the
        // file.
        EXPECT_EQ(fresh.window("main")->outer_position()->x, 100) << "position left alone";
    }
}

// Saved bounds are read only from the application's own file: a stranger at
// its name (a pipe no one writes to among them) is no saved state, at once.
// A file with another name too (a hard-link copy of the folder) is read as it
// is.
TEST_F(HeadlessWindowState, AStrangerAtTheStatesNameIsNoSavedState) {
    std::filesystem::path const outside = dir / "outside.json";
    // These bounds are valid, with x = 10 and no maximising, so reading them by mistake would show
    // in both checks at the end of the loop.
    test::write_text(outside, format_window_bounds(WindowBounds{10, 20, 800, 600, false}));
    std::filesystem::create_directories(file.parent_path());
    for (auto const& c : test::kFileStrangers) {
        SCOPED_TRACE(c.name);
        // A plain remove would not do, because the entry from the round before can be a directory
        // with something in it.
        std::filesystem::remove_all(file);
        if (!c.plant(file, outside)) continue;
        HeadlessShell fresh{in, out, (dir / "shell-data").string(), (dir / "logs").string()};
        // Opening a pipe for reading normally blocks until a writer comes, so the call runs under
        // a deadline.
        test::within_pipe_deadline(file, [&] { apply_main_bounds(fresh); });
        if (test::is_second_name(c)) {
            EXPECT_EQ(fresh.window("main")->is_maximized(), false);
            EXPECT_EQ(fresh.window("main")->outer_position()->x, 10) << "the saved bounds were not read";
            continue;
        }
        EXPECT_EQ(fresh.window("main")->is_maximized(), true);
        EXPECT_EQ(fresh.window("main")->outer_position()->x, 100) << "position left alone";
    }
}

// Nor is a stranger there ever taken for the application's own file: the
// window opens as on a first run at once, the stranger left and named in the
// log; at exit it is moved aside whole and named, and the bounds are saved
// in a file of the application's own.
TEST_F(HeadlessWindowState, AStrangerAtTheStatesNameIsMovedAsideWholeAndTheBoundsGetAFileOfTheirOwn) {
    std::filesystem::path const outside = dir / "outside.json";
    std::string const outside_text = format_window_bounds(WindowBounds{10, 20, 800, 600, false});
    std::filesystem::create_directories(file.parent_path());
    for (auto const& c : test::kFileStrangers) {
        if (test::is_second_name(c)) continue;  // no stranger: read as it is, above, and replaced whole
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file);
        // Clears what earlier rounds moved aside, so that the single entry expected further down
        // belongs to this round.
        for (auto const& aside : test::moved_aside_from(file)) std::filesystem::remove_all(aside);
        test::write_text(outside, outside_text);
        if (!c.plant(file, outside)) continue;
        struct stat planted {};
        // lstat records the planted entry itself even when it is a symbolic link, so it can be
        // recognised later, both in place and under its new name.
        ASSERT_EQ(::lstat(file.c_str(), &planted), 0);
        test::WarningCapture warnings;
        HeadlessShell fresh{in, out, (dir / "shell-data").string(), (dir / "logs").string()};
        test::within_pipe_deadline(file, [&] { apply_main_bounds(fresh); });
        EXPECT_EQ(fresh.window("main")->is_maximized(), true);
        EXPECT_TRUE(test::is_planted_entry(planted, file));
        // Both warnings begin this way: the one at opening goes on to say the entry is left, the
        // one at saving names where it went.
        std::string const named = fmt::format("[window-state] The state file \"{}\" {}; ", file.string(), c.why);
        EXPECT_NE(warnings.text().find(named + "it is left as it is"), std::string::npos) << warnings.text();

        test::within_pipe_deadline(file, [&] { capture_main_bounds(fresh); });
        struct stat st {};
        // lstat does not follow links, so S_ISREG fails if a link still stands at the name. A link
        // count of 1 means that no other name shares the file, and the 07777 mask covers the
        // set-id and sticky bits as well as the permissions.
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        auto saved = parse_window_bounds(test::read_text(file));
        ASSERT_TRUE(saved);
        // The window was maximised above while the text in outside says false, so true here means
        // the window's own state was saved.
        EXPECT_TRUE(saved->maximized);
        auto const aside = test::moved_aside_from(file);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(test::is_planted_entry(planted, aside[0]));
        if (S_ISDIR(planted.st_mode)) {
            EXPECT_EQ(test::read_text(aside[0] / "kept.txt"), "kept\n");
        }
        EXPECT_EQ(test::read_text(outside), outside_text);
        EXPECT_NE(warnings.text().find(named + "it was moved aside to \"" + aside[0].string() + "\""), std::string::npos)
            << warnings.text();
    }
}

// A save killed after its exchange leaves the new file and the old one under
// a temporary name: the next save takes that temporary away.
TEST_F(HeadlessWindowState, WhatASaveCutShortLeftGoesAtTheNext) {
    std::string const earlier = format_window_bounds(WindowBounds{10, 20, 800, 600, false});
    test::write_text(file, earlier);
    std::string const stranded = test::stranded_temporary_name("window-state.json");
    // The leftover holds valid bounds, so its content gives no reason for removing it; its name
    // has to be enough.
    test::write_text(file.parent_path() / stranded, earlier);
    capture_main_bounds(shell);
    EXPECT_TRUE(parse_window_bounds(test::read_text(file)));
    EXPECT_FALSE(std::filesystem::exists(file.parent_path() / stranded));
}

TEST_F(HeadlessWindowState, ShellWithoutADataDirectoryWritesNothing) {
    // An empty data directory yields no state path. Saving must cope without one, and applying has
    // nothing to read, so the window is maximised as on a first run.
    HeadlessShell nowhere{in, out, "", (dir / "logs").string()};
    EXPECT_EQ(window_state_path(nowhere), std::nullopt);
    capture_main_bounds(nowhere);
    apply_main_bounds(nowhere);
    EXPECT_EQ(nowhere.window("main")->is_maximized(), true);
}

}  // namespace
}  // namespace ravel
