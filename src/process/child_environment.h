// What a child finds of the application's environment: never the variables
// that point git at another repository than the one it works in (the
// configuration given for one command stays, as git keeps it), and a PATH of
// absolute folders alone, so that no program is looked up in the folder a
// child works in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravel {

/// The application's environment ("NAME=value" entries) without the variables
/// that point git at a repository, its objects or index (the list "git
/// rev-parse --local-env-vars" prints, but for the configuration given for
/// one command, GIT_CONFIG_PARAMETERS and GIT_CONFIG_COUNT, which git keeps
/// for another repository too): what every child starts from.
std::vector<std::string> inherited_environment();
/// inherited_environment() with PATH set to path_value.
std::vector<std::string> inherited_environment_with_path(std::string const& path_value);

/// The absolute folders of path_value (a PATH text), in order: an empty or
/// relative entry names a folder relative to wherever a lookup happens.
std::vector<std::string_view> absolute_path_folders(std::string_view path_value);

/// Keeps only the absolute folders of env's PATH, in order; a PATH left with
/// none names no folder at all ("/dev/null").
void keep_absolute_path(std::vector<std::string>& env);

}  // namespace ravel
