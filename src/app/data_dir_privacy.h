// The application data folder, private to its user: what the application
// keeps there is named here, and start-up makes the folder 0700 and takes the
// group and other bits off those entries (an older build left them readable
// by every local account).
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace ravel {

/// The entries the application keeps in its data folder: its files there,
/// and folders whose whole content is its own.
std::span<std::string_view const> data_folder_entries();

/// Makes data_dir (which exists) 0700 and tightens data_folder_entries()
/// below it, never following a link; other entries are left as they are.
/// What cannot be changed, and what is left as it is because it is not the
/// application's alone (a link, a file with another name too, another
/// user's entry, data_dir itself when it is a link), goes to print, one line
/// each.
void make_data_folder_private(std::filesystem::path const& data_dir,
                              std::function<void(std::string const&)> const& print);

}  // namespace ravel
