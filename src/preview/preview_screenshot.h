// The preview window's screenshot: an image of the page the dev-server
// preview shows, saved where the chat can attach it.
#pragma once

#include <expected>
#include <string>

namespace ravel {

class Shell;

/// Saves an image of the window labelled "preview" as
/// "ravelthorn-screenshot-{ms}.png" in the system's temporary directory and
/// returns its path; the error text when no preview window is open, it is
/// minimised, or the image cannot be taken.
std::expected<std::string, std::string> capture_screenshot_inner(Shell& shell);

}  // namespace ravel
