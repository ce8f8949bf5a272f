#include "preview/preview_screenshot.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "platform/shell.h"

namespace ravel {

std::expected<std::string, std::string> capture_screenshot_inner(Shell& shell) {
    auto window = shell.window("preview");
    if (!window) return std::unexpected(std::string("The preview window is not open"));
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(fmt::format("No temporary directory for the screenshot: {}", os_error_text(ec)));
    std::string path = (dir / fmt::format("ravelthorn-preview-{}.png", uuid_v4_simple())).string();
    if (auto saved = window->save_snapshot_png(path); !saved)
        return std::unexpected(fmt::format("Could not capture the preview window: {}", saved.error()));
    return path;
}

}  // namespace ravel
