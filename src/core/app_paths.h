// Where the application keeps its files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "core/environment_paths.h"

namespace ravel {

// Every path here is absolute: one the environment gives is made absolute
// where it is looked up (core/environment_paths).

/// The per-user data directory: $XDG_DATA_HOME when absolute (a relative one
/// is ignored), else ~/.local/share.
std::optional<std::filesystem::path> user_data_dir();
/// The per-user state directory: $XDG_STATE_HOME when absolute (a relative
/// one is ignored), else ~/.local/state.
std::optional<std::filesystem::path> user_state_dir();
/// The user's home directory: $HOME when set and not empty (a relative one
/// taken against the working folder; none where that folder cannot be
/// found), else the password database.
std::optional<std::filesystem::path> home_dir();

/// The per-user application data directory: user_data_dir() joined with the
/// application identifier.
std::optional<std::filesystem::path> profile_app_data_dir();

/// RAVELTHORN_APP_DATA_DIR when set and not empty (a relative one taken
/// against the working folder), else profile_app_data_dir(); a relative one
/// with no working folder to take it against is refused, never exchanged for
/// the per-user folder.
std::expected<std::optional<std::filesystem::path>, UnreachableEnvironmentPath> find_app_data_dir();
/// find_app_data_dir()'s folder; none where it refuses one too.
std::optional<std::filesystem::path> app_data_dir();

/// app_data_dir(), else "." (the settings store's fallback).
std::filesystem::path app_data_dir_or_current();

/// The shell's log directory: user_state_dir()/<identifier>/logs.
std::optional<std::filesystem::path> app_log_dir();

}  // namespace ravel
