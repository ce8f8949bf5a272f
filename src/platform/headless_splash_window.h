// The splash of the headless program: what a splash window would show,
// written as protocol lines, so a driver sees the start-up's steps.
#pragma once

#include <memory>

#include "platform/line_output.h"
#include "platform/splash_window.h"

namespace ravel {

/// A splash that writes one line through output whenever what it shows
/// changes: {"splash": {"status": text, "progress": percent}} (the first one
/// with "version" too), and {"splash": {"hidden": true}} when it is hidden.
/// It has no thread of its own: any thread may call it, and posted work runs
/// at once on the caller's thread.
std::unique_ptr<SplashWindow> make_headless_splash_window(std::shared_ptr<LineOutput> output,
                                                          SplashContent const& content);

}  // namespace ravel
