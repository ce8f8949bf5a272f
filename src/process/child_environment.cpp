#include "process/child_environment.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/environment_paths.h"

namespace ravel {

namespace {

// git's own list of the variables that tie a command to one repository, as
// "git rev-parse --local-env-vars" prints it, less the two git keeps when it
// works in another repository (a submodule's): GIT_CONFIG_PARAMETERS and
// GIT_CONFIG_COUNT (with its numbered GIT_CONFIG_KEY_<n> and
// GIT_CONFIG_VALUE_<n>, which the list does not name), the configuration
// given for the command ("git -c", "--config-env", a container's settings),
// which is the user's and not the repository's.
constexpr std::array<std::string_view, 14> kRepositoryVariables = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

// The variables the application takes as paths, of its own folders and those
// of the programs it runs, and the files of the user's own configuration of
// git: a child is handed each as the application made it, absolute, so that
// it names the same entry in whatever folder the child works (git in a
// worktree takes a relative one against the worktree, where the repository's
// files would stand in for the user's).
constexpr std::array<std::string_view, 12> kPathVariables = {
    "HOME",
    "TMPDIR",
    "TMP",
    "TEMP",
    "TEMPDIR",
    "RAVELTHORN_APP_DATA_DIR",
    "RAVELTHORN_HOME",
    "RAVELTHORN_RESOURCE_DIR",
    "CODEX_HOME",
    "GROK_BIN_DIR",
    "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_SYSTEM",
};

// The XDG base directories: a relative one is ignored, as the XDG base
// directory specification says and the application does; a child that would
// take it against its own working folder is not handed it.
constexpr std::array<std::string_view, 5> kXdgVariables = {
    "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
};

// A PATH that names no folder: an empty one would name the folder a lookup
// happens in.
constexpr std::string_view kNoFolder = "/dev/null";

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool listed(auto const& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The entry as a child is handed it; none for one it is not handed.
std::optional<std::string> entry_for_child(std::string_view entry) {
    std::string_view const name = entry_name(entry);
    if (listed(kRepositoryVariables, name)) return std::nullopt;
    std::string_view const value = entry.size() > name.size() ? entry.substr(name.size() + 1) : std::string_view();
    if (value.empty() || value.starts_with('/')) return std::string(entry);
    if (listed(kXdgVariables, name)) return std::nullopt;
    if (!listed(kPathVariables, name)) return std::string(entry);
    // A relative path with no working folder to take it against names
    // nothing the application reaches: the child is not handed it either.
    auto made = absolute_environment_path(name, std::filesystem::path(std::string(value)));
    if (!made) return std::nullopt;
    return std::string(name) + "=" + made->string();
}

}  // namespace

std::vector<std::string_view> absolute_path_folders(std::string_view path_value) {
    std::vector<std::string_view> folders;
    std::size_t start = 0;
    while (start <= path_value.size()) {
        std::size_t colon = path_value.find(':', start);
        if (colon == std::string_view::npos) colon = path_value.size();
        std::string_view const dir = path_value.substr(start, colon - start);
        if (dir.starts_with('/')) folders.push_back(dir);
        start = colon + 1;
    }
    return folders;
}

std::vector<std::string> inherited_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (auto entry = entry_for_child(*e)) env.push_back(std::move(*entry));
    return env;
}

std::vector<std::string> inherited_environment_with_path(std::string const& path_value) {
    std::vector<std::string> env = inherited_environment();
    std::erase_if(env, [](std::string const& entry) { return entry_name(entry) == "PATH"; });
    env.push_back("PATH=" + path_value);
    return env;
}

void keep_absolute_path(std::vector<std::string>& env) {
    for (std::string& entry : env) {
        if (!entry.starts_with("PATH=")) continue;
        std::string kept;
        for (std::string_view const dir : absolute_path_folders(std::string_view(entry).substr(5)))
            kept.append(kept.empty() ? "" : ":").append(dir);
        entry = "PATH=" + (kept.empty() ? std::string(kNoFolder) : kept);
    }
}

}  // namespace ravel
