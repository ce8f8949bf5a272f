// Vezar-Oze's prompt modules: Markdown files shipped in the resource folder
// under "resources/vezar-oze", read anew at every call.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ravel::run_modes {

/// resources/vezar-oze/{name}.md below resource_dir, every ".." component
/// kept inside as a folder "_up_", so the path never leaves resource_dir.
std::filesystem::path super_bro_module_path(std::filesystem::path const& resource_dir, std::string_view module_name);

/// The module's text. Errors: "Failed to resolve module path: {}" (no
/// resource folder), "Module not found: {}" (any read failure, text that is
/// not UTF-8 included).
std::expected<std::string, std::string> read_super_bro_module(
    std::expected<std::filesystem::path, std::string> const& resource_dir, std::string_view module_name);

}  // namespace ravel::run_modes
