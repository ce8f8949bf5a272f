// A git command of the user's terminal held part way through: started in the
// background in a checkout and stopped at a hook of its own (a hooks folder
// given to that git alone, so no other git of the test runs it) until the
// test lets it go. A switch, a commit or a reset held there has written the
// index and not yet moved HEAD, the way one waiting for HEAD's lock stands.
// It starts from a shell action (a GitInterposer step, git_interposer.h), in
// its own session, so the end of the git the action runs beside does not end
// it too.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/racing_user.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {

class HeldUserGit {
public:
    /// Where git holds: at hook; for "reference-transaction", only in the
    /// state given once a line of its input names ref.
    struct Hold {
        std::string hook;
        std::string state;
        std::string ref;
    };

    /// `git_args` as the user types them after "git"; dir is the test's own
    /// folder for the hooks and the marks.
    HeldUserGit(std::filesystem::path dir, std::filesystem::path const& checkout, std::string const& git_args,
                Hold const& hold)
        : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_ / "hooks");
        std::string script = "#!/bin/sh\n";
        if (!hold.state.empty()) script += "[ \"$1\" = '" + hold.state + "' ] || exit 0\n";
        if (!hold.ref.empty()) script += "grep -q ' " + hold.ref + "$' || exit 0\n";
        // Held until let go, for at most two minutes.
        script += ": > '" + mark("held") + "'\ni=0\nwhile [ ! -e '" + mark("go") +
                  "' ]; do sleep 0.01; i=$((i+1)); [ $i -lt 12000 ] || exit 1; done\n";
        auto const hook = dir_ / "hooks" / hold.hook;
        write_text(hook, script);
        ::chmod(hook.c_str(), 0755);
        write_text(dir_ / "run", user_git(checkout, "-c core.hooksPath='" + (dir_ / "hooks").string() + "' " + git_args) +
                                     "\necho $? > '" + mark("rc.new") + "' && mv '" + mark("rc.new") + "' '" +
                                     mark("rc") + "'\n");
    }

    /// Shell that starts the git and returns once it is held (or has ended,
    /// or a minute passed). In a GitInterposer step it runs the real git.
    std::string start() const {
        return "real=\"${real:-git}\" setsid sh '" + mark("run") + "' < /dev/null > '" + mark("out") + "' 2> '" +
               mark("err") + "' &\ni=0\nwhile [ ! -e '" + mark("held") + "' ] && [ ! -e '" + mark("rc") +
               "' ]; do sleep 0.01; i=$((i+1)); [ $i -lt 6000 ] || break; done";
    }

    /// Whether git stopped at its hook.
    bool held() const { return std::filesystem::exists(mark("held")); }

    /// Lets git go on and waits for it to end: its exit code, none when it
    /// never started or did not end within the deadline.
    std::optional<int> finish() const {
        write_text(mark("go"), "");
        if (!eventually([&] { return std::filesystem::exists(mark("rc")); }, std::chrono::seconds(60)))
            return std::nullopt;
        return std::stoi(read_text(mark("rc")));
    }

    /// What git wrote to its standard error.
    std::string stderr_text() const {
        return std::filesystem::exists(mark("err")) ? read_text(mark("err")) : std::string();
    }

private:
    std::string mark(char const* name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

}  // namespace ravel::test
