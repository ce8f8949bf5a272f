// The main window's bounds across runs: window-state.json in the shell's own
// data directory, written when the window moves, resizes or the application
// exits, and applied when the main window is revealed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace ravel {

/// The saved bounds: outer position and inner size in physical pixels.
struct WindowBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool maximized = false;
};

/// How the main window is placed when it is revealed.
enum class BoundsPlacement {
    FirstRun,   ///< no usable saved state: maximise
    Maximized,  ///< saved while maximised: maximise
    OffScreen,  ///< the saved rectangle touches no monitor: maximise
    Restore,    ///< set the saved size, then the saved position
};

/// The shell's data directory joined with "window-state.json"; nothing when
/// the shell names no directory.
std::optional<std::filesystem::path> window_state_path(Shell const& shell);

/// Reads the file's text: an object with exactly the five keys (others are
/// skipped, a repeated key makes it unusable) or an array of the five values.
std::optional<WindowBounds> parse_window_bounds(std::string_view text);

/// The five keys in order as indented JSON (two spaces), no final newline.
std::string format_window_bounds(WindowBounds const& bounds);

/// True when the saved rectangle and the monitor share at least one pixel.
bool overlaps_monitor(WindowBounds const& bounds, MonitorInfo const& monitor);

/// The placement for the saved state and the monitors (an empty list means
/// the monitors are unknown, and the saved bounds are applied unchecked).
BoundsPlacement choose_placement(std::optional<WindowBounds> const& saved, std::vector<MonitorInfo> const& monitors);

/// Applies the saved state to the window "main"; never fails. Only the
/// application's own file is read: a stranger at its name is left, named in
/// the log, and the window opens as on a first run.
void apply_main_bounds(Shell& shell);

/// Saves the bounds of the window "main" when its position and size can be
/// read, in a file of the application's own (a stranger at its name moved
/// aside whole and named); failures are logged.
void capture_main_bounds(Shell& shell);

}  // namespace ravel
