// The splash hand-over: the front end's progress and readiness commands, the
// reveal of the main window, and the set-up step's timers around them.
#pragma once

namespace ravel {

class CommandRegistry;
class Shell;

/// splash_progress and frontend_ready.
void register_splash_commands(CommandRegistry& registry);

/// Applies the saved bounds to the main window, closes the splash (once) and
/// shows and focuses the main window.
void reveal_main(Shell& shell);

/// The 12-second safety net: reveals the main window when it is still hidden
/// (or its visibility cannot be read), with a warning.
void splash_safety_net(Shell& shell);

/// The one-shot focus of the main window, 500 ms after set-up.
void focus_main_window_once(Shell& shell);

}  // namespace ravel
