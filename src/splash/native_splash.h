// The native splash: a small window with the logo, a status text and a
// progress bar, shown from the start of the process until the front end is
// ready. The window itself is the platform's (platform/splash_window.h).
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/splash_window.h"

namespace ravel {

/// The splash's shared state: the window, the progress value (it never moves
/// back) and whether progress calls still pump the main thread because the
/// event loop is not running yet.
class PlatformSplash : public std::enable_shared_from_this<PlatformSplash> {
public:
    explicit PlatformSplash(std::unique_ptr<SplashWindow> window);
    ~PlatformSplash();
    PlatformSplash(PlatformSplash const&) = delete;
    PlatformSplash& operator=(PlatformSplash const&) = delete;

    /// Stores max(stored, clamp(percent, 0, 100)) (a non-finite percent keeps
    /// the stored value) and shows it with label (an empty label keeps the
    /// current text). On the main thread the window is updated at once (and
    /// pumped until the event loop runs); from any other thread the update is
    /// queued to the main thread and the call returns at once.
    void set_progress(std::string label, float percent);

    /// Hides the window (queued when called off the main thread).
    void close();

    /// Progress calls stop pumping: the event loop paints from now on.
    void end_pumping() { pumping_.store(false, std::memory_order_release); }

    /// On the main thread until the event loop runs: handles what is pending
    /// for the window (updates queued from other threads, drawing) at once.
    void pump();

    /// The stored progress value.
    float progress() const;

    /// Hands the user's close of the window to on_close (main thread only).
    void on_user_close(std::function<void()> on_close);

private:
    std::unique_ptr<SplashWindow> window_;
    mutable std::mutex mutex_;
    float progress_ = 0.0f;
    std::atomic<bool> pumping_{true};
};

/// A shared handle on the splash (absent when no window could be shown) with
/// its closed flag; copies reach the same splash.
class NativeSplash {
public:
    /// An absent splash: every call does nothing.
    NativeSplash();

    /// Builds the splash images, asks the platform for the window, shows it
    /// with "v{version}" and status, and paints it once. Any failure gives an
    /// absent splash, silently.
    static NativeSplash show_localized(SplashWindowFactory const& factory, std::string const& version,
                                       std::string const& status);

    /// Wraps an existing platform splash (null for an absent one).
    explicit NativeSplash(std::shared_ptr<PlatformSplash> platform);

    /// True when a window exists and the splash is not closed.
    bool is_open() const;

    /// Progress, only while open.
    void set_progress(std::string label, float percent) const;

    /// Closes the splash; true only for the call that closed it.
    bool close_once() const;

    /// Hands painting over to the event loop.
    void end_pumping() const;

    /// Calls on_close on the main thread when the user closes the window
    /// (call on the main thread; nothing happens without a window).
    void on_user_close(std::function<void()> on_close) const;

    /// Runs work on a thread of its own and waits for it on this (the main)
    /// thread, pumping the splash meanwhile, so that the window stays painted
    /// and what work shows through set_progress appears while it runs. What
    /// work throws is thrown here. Without a thread to spare, work runs here.
    void paint_while(std::function<void()> const& work) const;

    /// The platform part, or null.
    std::shared_ptr<PlatformSplash> platform() const;

private:
    struct Inner {
        std::shared_ptr<PlatformSplash> platform;
        std::atomic<bool> closed{false};
    };
    std::shared_ptr<Inner> inner_;
};

/// The managed-state form of the splash handle, reached by the splash commands.
struct SplashState {
    NativeSplash splash;
};

/// The window's content: the panel (840 x 560, #131824, radius 32) and the
/// logo rounded and composited over the same colour, both as PNG; the error
/// text when an image cannot be built.
std::expected<SplashContent, std::string> build_splash_content(std::string const& version,
                                                               std::string const& status);

}  // namespace ravel
