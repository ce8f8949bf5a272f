// Paths the application takes from its environment for its own folders and
// those of the programs it runs, each made absolute once, where it is looked
// up, against the working folder the application started in (it never
// changes it): every path made from one then names the same entry wherever
// the program it is handed to runs, git in a worktree among them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravel {

/// A relative path from the environment that names nothing this process can
/// reach: the working folder it is relative to cannot be found (it was removed).
struct UnreachableEnvironmentPath {
    std::string variable;
    std::filesystem::path written;  ///< the value as written
    int code = 0;                   ///< the errno of the working folder's lookup
    /// "{variable} is a relative path and the working folder it is relative to
    /// cannot be found: {system's text}"
    std::string text() const;
};

/// written, the value of variable, made absolute: as written when absolute,
/// else joined to the working folder.
std::expected<std::filesystem::path, UnreachableEnvironmentPath> absolute_environment_path(
    std::string_view variable, std::filesystem::path const& written);

/// The path variable names: none when it is unset or empty, else its value
/// made absolute as absolute_environment_path makes it.
std::expected<std::optional<std::filesystem::path>, UnreachableEnvironmentPath> find_environment_path(
    char const* variable);

/// find_environment_path's path; none where it refuses a relative one too.
std::optional<std::filesystem::path> environment_path(char const* variable);

/// An XDG base directory variable (XDG_DATA_HOME, XDG_STATE_HOME, ...): its
/// value when absolute; none when it is unset, empty or relative (a relative
/// one is ignored, as the XDG base directory specification says).
std::optional<std::filesystem::path> xdg_environment_path(char const* variable);

}  // namespace ravel
