// Where the application keeps its files.
#pragma once

#include <filesystem>
#include <optional>

namespace ravel {

/// The per-user data directory: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> user_data_dir();
/// The per-user state directory: $XDG_STATE_HOME, else ~/.local/state.
std::optional<std::filesystem::path> user_state_dir();
/// The user's home directory: $HOME, else the password database.
std::optional<std::filesystem::path> home_dir();

/// The per-user application data directory: user_data_dir() joined with the
/// application identifier.
std::optional<std::filesystem::path> profile_app_data_dir();

/// RAVELTHORN_APP_DATA_DIR when set and not empty, else profile_app_data_dir().
std::optional<std::filesystem::path> app_data_dir();

/// app_data_dir(), else "." (the settings store's fallback).
std::filesystem::path app_data_dir_or_current();

/// The shell's log directory: user_state_dir()/<identifier>/logs.
std::optional<std::filesystem::path> app_log_dir();

}  // namespace ravel
