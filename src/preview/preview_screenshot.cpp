#include "preview/preview_screenshot.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/shared_folder_files.h"
#include "core/temp_folder.h"
#include "core/text.h"
#include "platform/shell.h"

namespace ravel {

std::expected<std::string, std::string> capture_screenshot_inner(Shell& shell) {
    auto window = shell.window("preview");
    if (!window) return std::unexpected(std::string("Preview window not open"));
    // A window that cannot say whether it is minimised is captured anyway.
    if (window->is_minimized().value_or(false))
        return std::unexpected(std::string("Cannot screenshot minimized window"));
    // The temporary folder is shared with every other user: the image goes
    // to a file made there exclusively, at its own name where another entry
    // took that one already (which is left as it stands), and only where no
    // other user may rename it away (else in the application's private
    // temporaries folder).
    auto folder = open_temporaries_folder();
    if (!folder && !folder.error().stranger) return std::unexpected(std::string("Invalid temp path"));
    if (!folder) return std::unexpected(fmt::format("screencapture failed: {}", folder.error().with_path()));
    auto const& dir = folder->path();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string const name = fmt::format("ravelthorn-screenshot-{}.png", ms);
    std::string const path = (dir / name).string();
    if (!is_valid_utf8(path)) return std::unexpected(std::string("Invalid temp path"));
    auto png = window->snapshot_png();
    if (!png) return std::unexpected(fmt::format("screencapture failed: {}", png.error()));
    auto made = write_new_file_at_free_name(*folder, name, *png);
    if (!made) return std::unexpected(fmt::format("screencapture failed: {}", made.error().with_path()));
    std::string const saved = (dir / *made).string();
    if (*made != name)
        spdlog::warn("[preview] {} is taken by an entry not of the application's, left as it stands; the screenshot "
                     "is saved as {}",
                     debug_quote(path), debug_quote(saved));
    spdlog::info("[preview] Screenshot of the preview web view into {}", saved);
    return saved;
}

}  // namespace ravel
