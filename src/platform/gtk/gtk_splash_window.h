// The native splash window on GTK: undecorated, kept above, 420 x 280.
#pragma once

#include <memory>

#include "platform/splash_window.h"

namespace ravel {

/// Shows the splash (main thread only, after gtk_display_available() said
/// yes) and waits briefly for its first paint; null off the main thread,
/// without a display, or when an image cannot be decoded.
std::unique_ptr<SplashWindow> make_gtk_splash_window(SplashContent const& content);

}  // namespace ravel
