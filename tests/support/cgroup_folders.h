// Where the folder of cgroups an instance's family file names stands, as a
// test looks for it: below the cgroup2 mount of this process whose root is
// the cgroup the file names it from.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace ravel::test {

/// The folder a family file's text ("cgroup {root} {id} {path}") names;
/// none where it names none or no cgroup2 mount of this process has that
/// root.
inline std::optional<std::filesystem::path> named_cgroup_folder(std::string const& family_text) {
    std::istringstream in(family_text);
    std::string word, path;
    std::uint64_t root = 0, id = 0;
    if (!(in >> word >> root >> id >> path) || word != "cgroup") return std::nullopt;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        if (line.find(" - cgroup2 ") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string skip, point;
        for (int i = 0; i < 4; ++i) fields >> skip;
        fields >> point;
        struct ::stat st {};
        if (::stat(point.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == root)
            return std::filesystem::path(point) / path;
    }
    return std::nullopt;
}

}  // namespace ravel::test
