#include "process/child_environment.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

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

// A PATH that names no folder: an empty one would name the folder a lookup
// happens in.
constexpr std::string_view kNoFolder = "/dev/null";

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool points_git_at_repository(std::string_view name) {
    return std::find(kRepositoryVariables.begin(), kRepositoryVariables.end(), name) != kRepositoryVariables.end();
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
        if (!points_git_at_repository(entry_name(*e))) env.emplace_back(*e);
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
