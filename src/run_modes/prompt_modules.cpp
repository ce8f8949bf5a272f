/*
 * Maps a module name to a Markdown path below the resource folder and reads that file, returning
 * its text or a message. Nothing is cached between calls.
 */
#include "run_modes/prompt_modules.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"

namespace ravel::run_modes {

std::filesystem::path super_bro_module_path(std::filesystem::path const& resource_dir, std::string_view module_name) {
    std::string const relative = fmt::format("resources/vezar-oze/{}.md", module_name);
    std::filesystem::path out = resource_dir;
    std::size_t pos = 0;
    // Rebuilds the path one component at a time: the name "../x" becomes
    // resources/vezar-oze/_up_/x.md. The last component has no slash after it, so its end is the
    // text's size and pos then passes it, ending the loop.
    while (pos <= relative.size()) {
        std::size_t slash = relative.find('/', pos);
        if (slash == std::string::npos) slash = relative.size();
        std::string_view part(relative.data() + pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        out /= part == ".." ? std::string_view("_up_") : part;
    }
    return out;
}

std::expected<std::string, std::string> read_super_bro_module(
    std::expected<std::filesystem::path, std::string> const& resource_dir, std::string_view module_name) {
    // The caller's failed folder lookup is passed in as it is and reported here, before any path
    // is built.
    if (!resource_dir) return std::unexpected(fmt::format("Failed to resolve module path: {}", resource_dir.error()));
    auto text = read_file(super_bro_module_path(*resource_dir, module_name));
    if (!text) return std::unexpected(fmt::format("Module not found: {}", text.error().text()));
    if (!is_valid_utf8(*text))
        return std::unexpected(std::string("Module not found: stream did not contain valid UTF-8"));
    return std::move(*text);
}

}  // namespace ravel::run_modes
