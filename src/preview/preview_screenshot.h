// The preview window's screenshot: an image of the page the dev-server
// preview shows, saved where the chat can attach it.
#pragma once

#include <expected>
#include <string>

namespace ravel {

class Shell;

/// Saves an image of the window labelled "preview" as
/// "ravelthorn-screenshot-{ms}.png" in the temporaries folder (core/temp_folder:
/// the system's temporary folder, or the application's private one where
/// other users may rearrange the system's) and returns its path; the error
/// text when no preview window is open, it is minimised, or the image cannot
/// be taken or saved. The folder may be shared with other users: the file is
/// made there exclusively, 0600, and where anything holds that name already
/// (a link, a pipe, another user's file or folder; left as it stands, and
/// named in the log) at "ravelthorn-screenshot-{ms}-{random}.png". The image
/// is a PNG the window encodes in memory, written on the calling thread,
/// never on the window's.
std::expected<std::string, std::string> capture_screenshot_inner(Shell& shell);

}  // namespace ravel
