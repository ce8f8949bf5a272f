#include "core/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include "core/app_info.h"
#include "core/environment_paths.h"

namespace ravel {

namespace {

// An XDG base directory: the variable when it holds an absolute path, else
// the home directory joined with the fallback.
std::optional<std::filesystem::path> xdg_dir(char const* variable, char const* fallback) {
    if (auto p = xdg_environment_path(variable)) return p;
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    // A HOME that is set is the home folder, a relative one taken against the
    // working folder; with none to take it against there is no home folder.
    auto const given = find_environment_path("HOME");
    if (!given) return std::nullopt;
    if (*given) return *given;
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

std::expected<std::optional<std::filesystem::path>, UnreachableEnvironmentPath> find_app_data_dir() {
    auto given = find_environment_path("RAVELTHORN_APP_DATA_DIR");
    if (!given || *given) return given;
    return profile_app_data_dir();
}

std::optional<std::filesystem::path> app_data_dir() {
    auto found = find_app_data_dir();
    if (!found) return std::nullopt;
    return std::move(*found);
}

std::filesystem::path app_data_dir_or_current() { return app_data_dir().value_or(std::filesystem::path(".")); }

std::optional<std::filesystem::path> app_log_dir() {
    auto base = user_state_dir();
    if (!base) return std::nullopt;
    return *base / std::string(kAppIdentifier) / "logs";
}

}  // namespace ravel
