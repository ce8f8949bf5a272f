// A "git" put first on PATH while a test runs: every call goes on to the real
// git, and a step runs a shell action right before or right after the first
// call whose arguments contain its text. Lets a test change a repository at
// an exact point between two git commands of the code under test, the way a
// concurrent writer would.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ravel::test {

/// The first executable "git" of the search path `path` (PATH's form), what
/// a stand-in put in front of it hands its calls on to; "git" when none is.
inline std::string real_git(std::string const& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        auto candidate = std::filesystem::path(path.substr(start, end - start)) / "git";
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return "git";
}

class GitInterposer {
public:
    /// One interposed call: the first not yet used step whose text the
    /// joined arguments contain runs before, then git, then after. The
    /// actions are shell; "$real" names the real git.
    struct Step {
        std::string match;
        std::string before;
        std::string after;
    };

    GitInterposer(std::filesystem::path const& dir, std::vector<Step> const& steps) {
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::string const real = real_git(old_path_);
        std::filesystem::create_directories(dir / "bin");
        std::string script = "#!/bin/sh\nreal='" + real + "'\n";
        for (std::size_t i = 0; i < steps.size(); ++i) {
            auto const mark = (dir / ("step-" + std::to_string(i))).string();
            script += "if [ ! -e '" + mark + "' ] && case \"$*\" in *'" + steps[i].match +
                      "'*) true ;; *) false ;; esac; then\n: > '" + mark + "'\n" + steps[i].before +
                      "\n\"$real\" \"$@\"\ns=$?\n" + steps[i].after + "\nexit $s\nfi\n";
        }
        script += "exec \"$real\" \"$@\"\n";
        auto const wrapper = dir / "bin" / "git";
        write_text(wrapper, script);
        ::chmod(wrapper.c_str(), 0755);
        ::setenv("PATH", ((dir / "bin").string() + ":" + old_path_).c_str(), 1);
    }
    ~GitInterposer() { ::setenv("PATH", old_path_.c_str(), 1); }
    GitInterposer(GitInterposer const&) = delete;
    GitInterposer& operator=(GitInterposer const&) = delete;

private:
    std::string old_path_;
};

}  // namespace ravel::test
