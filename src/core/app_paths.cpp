#include "core/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/app_info.h"

namespace ravel {

namespace {

std::optional<std::filesystem::path> env_path(char const* name) {
    char const* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::filesystem::path(v);
}

// An XDG base directory: the variable when it holds an absolute path, else
// the home directory joined with the fallback.
std::optional<std::filesystem::path> xdg_dir(char const* variable, char const* fallback) {
    if (auto p = env_path(variable); p && p->is_absolute()) return p;
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (auto h = env_path("HOME")) return h;
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> user_state_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

std::optional<std::filesystem::path> profile_app_data_dir() {
    auto base = user_data_dir();
    if (!base) return std::nullopt;
    return *base / std::string(kAppIdentifier);
}

std::optional<std::filesystem::path> app_data_dir() {
    if (auto p = env_path("RAVELTHORN_APP_DATA_DIR")) return p;
    return profile_app_data_dir();
}

std::filesystem::path app_data_dir_or_current() { return app_data_dir().value_or(std::filesystem::path(".")); }

std::optional<std::filesystem::path> app_log_dir() {
    auto base = user_state_dir();
    if (!base) return std::nullopt;
    return *base / std::string(kAppIdentifier) / "logs";
}

}  // namespace ravel
