#include "process/child_environment.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace ravel {

namespace {

// git's own list of the variables it drops before it works in another
// repository (a submodule's), as "git rev-parse --local-env-vars" prints it.
constexpr std::array<std::string_view, 16> kRepositoryVariables = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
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

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool points_git_at_repository(std::string_view name) {
    return std::find(kRepositoryVariables.begin(), kRepositoryVariables.end(), name) != kRepositoryVariables.end();
}

}  // namespace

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

}  // namespace ravel
