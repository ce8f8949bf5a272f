/*
 * Carries the main window's rectangle from one run to the next through a small JSON file. Saving
 * reads the window, formats the bounds and replaces the file; applying reads and parses the file,
 * lets choose_placement decide, and then maximises or moves the window. The file is the only state
 * the two directions share, so the record description below has to suit both. Neither direction
 * reports failure to its caller: applying falls back to a maximised window and saving gives up.
 */
#include "shell/window_state.h"

#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/private_folders.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "json/json.h"
#include "json/record.h"

namespace ravel {

// Ties the members to their JSON keys for both json::read and json::write. The specialisation has
// to stand before the functions that use it. Renaming a key would make files saved earlier
// unreadable, since each is required.
template <>
struct json::RecordSpec<WindowBounds> {
    static constexpr std::string_view name = "WindowBounds";
    static constexpr FieldSpec fields[] = {
        required<&WindowBounds::x>("x"),
        required<&WindowBounds::y>("y"),
        required<&WindowBounds::width>("width"),
        required<&WindowBounds::height>("height"),
        required<&WindowBounds::maximized>("maximized"),
    };
};

namespace {
constexpr char const* kMainLabel = "main";
constexpr char const* kStateFile = "window-state.json";
}  // namespace

// Both callers handle the empty result: applying goes on as a first run, saving stops.
std::optional<std::filesystem::path> window_state_path(Shell const& shell) {
    std::string dir = shell.app_data_dir();
    if (dir.empty()) return std::nullopt;
    return std::filesystem::path(dir) / kStateFile;
}

// Broken JSON and JSON of the wrong shape end alike in nothing, which choose_placement takes for a
// first run.
std::optional<WindowBounds> parse_window_bounds(std::string_view text) {
    auto doc = parse_json(text, DuplicateKeys::Reject);
    if (!doc) return std::nullopt;
    auto bounds = json::read<WindowBounds>(*doc);
    if (!bounds) return std::nullopt;
    return *bounds;
}

std::string format_window_bounds(WindowBounds const& bounds) {
    return dump_json_pretty(json::write(bounds), 2);
}

bool overlaps_monitor(WindowBounds const& b, MonitorInfo const& m) {
    // 64-bit sums: a saved width near 2^32 must not wrap around.
    std::int64_t const left = b.x;
    std::int64_t const top = b.y;
    // left is already 64 bits wide, so the width is widened before it is added: x = -100 and width
    // 800 give right = 700.
    std::int64_t const right = left + b.width;
    std::int64_t const bottom = top + b.height;
    std::int64_t const m_left = m.position.x;
    std::int64_t const m_top = m.position.y;
    std::int64_t const m_right = m_left + m.size.width;
    std::int64_t const m_bottom = m_top + m.size.height;
    // The comparisons are strict, so rectangles that only share an edge do not overlap: a window
    // at x = 1920 beside a monitor spanning 0 to 1920 fails left < m_right.
    return m_left < right && m_top < bottom && left < m_right && top < m_bottom;
}

// The order of the checks matters. A maximised state needs no monitor check, and an empty list has
// to be caught before the loop, which would otherwise run zero times and end in OffScreen.
BoundsPlacement choose_placement(std::optional<WindowBounds> const& saved, std::vector<MonitorInfo> const& monitors) {
    if (!saved) return BoundsPlacement::FirstRun;
    if (saved->maximized) return BoundsPlacement::Maximized;
    if (monitors.empty()) return BoundsPlacement::Restore;
    for (auto const& m : monitors)
        if (overlaps_monitor(*saved, m)) return BoundsPlacement::Restore;
    return BoundsPlacement::OffScreen;
}

void apply_main_bounds(Shell& shell) {
    auto window = shell.window(kMainLabel);
    if (!window) return;
    std::optional<WindowBounds> saved;
    if (auto path = window_state_path(shell)) {
        // Only the application's own file: a stranger there (a pipe, never
        // waited on, a link, never followed, another user's file, a folder)
        // is no saved state, left as it is and named. One with another name
        // too is read as it is.
        auto text = read_own_file(*path);
        // A read error that names no stranger passes without a log line; saved then stays empty,
        // as it does for text that cannot be parsed.
        if (text)
            saved = parse_window_bounds(*text);
        else if (text.error().stranger)
            spdlog::warn("[window-state] The state file {} {}; it is left as it is and the window opens as on a first run",
                         debug_quote(path->native()), *text.error().stranger);
    }
    std::vector<MonitorInfo> monitors;
    // The monitors are asked for only when they can change the answer; in the other cases
    // choose_placement returns before it looks at them.
    if (saved && !saved->maximized) monitors = window->available_monitors();
    switch (choose_placement(saved, monitors)) {
    case BoundsPlacement::FirstRun:
        spdlog::info("[window-state] first run — opening maximized");
        window->maximize();
        break;
    case BoundsPlacement::Maximized:
        window->maximize();
        break;
    case BoundsPlacement::OffScreen:
        spdlog::info("[window-state] saved bounds are off-screen — opening maximized");
        window->maximize();
        break;
    // This answer comes only after saved was found to be set, so it can be dereferenced here.
    case BoundsPlacement::Restore:
        window->set_size(PhysicalSize{saved->width, saved->height});
        window->set_position(PhysicalPosition{saved->x, saved->y});
        break;
    }
}

void capture_main_bounds(Shell& shell) {
    auto window = shell.window(kMainLabel);
    if (!window) return;
    // An unreadable maximised state counts as not maximised and the save goes on, while a missing
    // position or size ends it below and leaves the earlier file as it was.
    bool const maximized = window->is_maximized().value_or(false);
    auto position = window->outer_position();
    auto size = window->inner_size();
    if (!position || !size) return;
    auto path = window_state_path(shell);
    if (!path) return;
    std::string text;
    // Nothing has been written yet, so an exception here costs only this save.
    try {
        text = format_window_bounds(WindowBounds{position->x, position->y, size->width, size->height, maximized});
    } catch (std::exception const& e) {
        spdlog::warn("[window-state] could not serialize bounds: {}", e.what());
        return;
    }
    // The bounds go to a file of the application's own, through its folder:
    // a stranger at its name is moved aside whole and named, never replaced.
    auto folder = open_private_root(path->parent_path());
    // Both the sweep and the write work through this folder, so its failure ends the save; a
    // failed sweep only warns.
    if (!folder) {
        spdlog::warn("[window-state] could not write {}: {}", path->string(), folder.error().cause());
        return;
    }
    // What a save cut short left under a temporary name goes first.
    if (auto swept = sweep_stranded_temporaries(*folder); !swept)
        spdlog::warn("[window-state] The stranded temporaries of {} could not be swept: {}",
                     debug_quote(folder->path().native()), swept.error().text());
    std::vector<MovedAside> moved_aside;
    auto written = replace_own_file(*folder, kStateFile, text, moved_aside);
    for (auto const& moved : moved_aside)
        spdlog::warn("[window-state] The state file {} {}; it was moved aside to {} and the bounds saved in a new one",
                     debug_quote(moved.from.native()), moved.why, debug_quote(moved.to.native()));
    if (!written) spdlog::warn("[window-state] could not write {}: {}", path->string(), written.error().text());
}

}  // namespace ravel
