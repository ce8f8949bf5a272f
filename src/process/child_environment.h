// What a child finds of the application's environment: never the variables
// that point git at another repository than the one it works in (the
// configuration given for one command stays, as git keeps it), the folders
// the application takes from its environment as it made them, absolute, and
// a PATH of absolute folders alone, so that nothing is looked up or made in
// the folder a child works in for want of a path's start.
//
// So an exported "dotfiles" setup (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE,
// ...) never points the application's git runs, the agents' CLIs, terminals,
// dev servers, language servers, builds or gates at another repository; a
// variable the caller sets itself (a private GIT_INDEX_FILE) stays. A relative
// folder variable reaches a child absolute, so git in a worktree never takes
// one against the worktree, where the repository's files would stand in for
// the user's. With spawn fixing the program as an absolute path before the
// child changes folder (process/subprocess.h), neither the application nor
// what the child starts finds a program in a project's folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravel {

/// The application's environment ("NAME=value" entries) without the variables
/// that point git at a repository, its objects or index (the list "git
/// rev-parse --local-env-vars" prints, but for the configuration given for
/// one command, GIT_CONFIG_PARAMETERS and GIT_CONFIG_COUNT, which git keeps
/// for another repository too), with a relative HOME, temporary folder
/// (TMPDIR, TMP, TEMP, TEMPDIR), RAVELTHORN_APP_DATA_DIR, RAVELTHORN_HOME,
/// RAVELTHORN_RESOURCE_DIR, CODEX_HOME, GROK_BIN_DIR, GIT_CONFIG_GLOBAL or
/// GIT_CONFIG_SYSTEM made absolute against
/// the working folder, and a relative XDG base directory (XDG_DATA_HOME,
/// XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR) left
/// out, as the application ignores it; a relative one with no working folder
/// to take it against is left out too: what every child starts from.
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
