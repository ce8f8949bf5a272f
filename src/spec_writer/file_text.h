// Whole-file reads and writes of the spec writer, failing with the system's
// error text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ravel::spec_writer {

/// The file's bytes; a folder or an unreadable file fails.
std::expected<std::string, std::string> read_file_bytes(std::filesystem::path const& path);
/// The file's text; bytes that are not UTF-8 fail.
std::expected<std::string, std::string> read_file_text(std::filesystem::path const& path);
/// Creates or truncates the file and writes the text.
std::expected<void, std::string> write_file_text(std::filesystem::path const& path, std::string_view text);

}  // namespace ravel::spec_writer
