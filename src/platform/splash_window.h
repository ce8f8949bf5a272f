// SplashWindow: the native start-up window as the platform draws it. The
// splash logic (progress that never moves back, closing once, pumping until
// the event loop runs) lives in the splash module; this is only the window.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ravel {

/// What the splash window shows when it is created.
struct SplashContent {
    std::string version_text;    ///< shown as "v{}"
    std::string status_text;     ///< the first status line
    std::string background_png;  ///< the panel image, twice the window's size
    std::string logo_png;        ///< the logo image, shown at 96 x 96
};

/// One splash window. Every method except post_to_main and on_main_thread
/// must be called on the main thread.
class SplashWindow {
public:
    virtual ~SplashWindow() = default;
    /// True on the thread that owns the platform's event loop.
    virtual bool on_main_thread() const = 0;
    /// Runs fn on the main thread later; callable from any thread.
    virtual void post_to_main(std::function<void()> fn) = 0;
    /// Sets the bar (0..100) and, when label is not empty, the status text.
    virtual void show_progress(float percent, std::string const& label) = 0;
    /// Hides the window for good.
    virtual void hide() = 0;
    /// Processes pending events and drawing without waiting.
    virtual void pump() = 0;
    /// Hands the window system's close of the window (what a user's Alt+F4
    /// or a title bar's close sends) to on_close, on the main thread, once;
    /// one that came before is handed at once. The window is hidden then,
    /// and every later call on it still safe. A window the user cannot close
    /// never calls it.
    virtual void on_user_close(std::function<void()> on_close) { (void)on_close; }
};

/// Builds the platform's splash window and shows it; null when no window can
/// be shown (no display, or an image the platform cannot use).
using SplashWindowFactory = std::function<std::unique_ptr<SplashWindow>(SplashContent const& content)>;

}  // namespace ravel
