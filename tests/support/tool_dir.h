// tool_dir: a folder of symbolic links to a few system tools, for running a
// script with a PATH that holds only those (and so without jq when asked).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace ravel::test {

/// Creates `dir` with links to each of `tools` found in /usr/bin or /bin,
/// leaving out "jq" unless `with_jq`; returns `dir`.
inline std::filesystem::path tool_dir(std::filesystem::path const& dir, std::initializer_list<std::string_view> tools,
                                      bool with_jq) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    for (std::string_view tool : tools) {
        if (!with_jq && tool == "jq") continue;
        for (char const* prefix : {"/usr/bin/", "/bin/"}) {
            fs::path source = fs::path(prefix) / tool;
            if (fs::exists(source) && !fs::exists(dir / tool)) fs::create_symlink(source, dir / tool);
        }
    }
    return dir;
}

}  // namespace ravel::test
