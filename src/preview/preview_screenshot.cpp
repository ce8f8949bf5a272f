#include "preview/preview_screenshot.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "platform/shell.h"

namespace ravel {

std::expected<std::string, std::string> capture_screenshot_inner(Shell& shell) {
    auto window = shell.window("preview");
    if (!window) return std::unexpected(std::string("Preview window not open"));
    // A window that cannot say whether it is minimised is captured anyway.
    if (window->is_minimized().value_or(false))
        return std::unexpected(std::string("Cannot screenshot minimized window"));
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string path = (dir / fmt::format("ravelthorn-screenshot-{}.png", ms)).string();
    if (ec || !is_valid_utf8(path)) return std::unexpected(std::string("Invalid temp path"));
    spdlog::info("[preview] Screenshot of the preview web view into {}", path);
    if (auto saved = window->save_snapshot_png(path); !saved)
        return std::unexpected(fmt::format("screencapture failed: {}", saved.error()));
    return path;
}

}  // namespace ravel
