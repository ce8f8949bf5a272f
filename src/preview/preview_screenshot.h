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
/// minimised, or the image cannot be taken or saved. The folder is shared
/// with other users: the file is made there exclusively, 0600, and where
/// another entry holds that name already (left as it stands, and named in
/// the log) at "ravelthorn-screenshot-{ms}-{random}.png". The image is
/// written on the calling thread, never on the window's.
std::expected<std::string, std::string> capture_screenshot_inner(Shell& shell);

}  // namespace ravel
