// The launcher of a command in a pid namespace of its own (as a container or
// a sandbox runs it), with /proc mounted for it and everything in it ended
// with the launcher; or why no such namespace can be made here.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "process/subprocess.h"

namespace ravel::test {

/// The unshare words that start a command (the words following them) in a
/// pid namespace of its own, as its pid 1; or why unshare refused.
inline std::expected<std::vector<std::string>, std::string> pid_namespace_launcher() {
    // By its full path, so that it starts as a harness's launcher too.
    std::string unshare;
    std::string_view path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    while (unshare.empty() && !path.empty()) {
        auto const colon = path.find(':');
        std::string const candidate = std::string(path.substr(0, colon)) + "/unshare";
        if (::access(candidate.c_str(), X_OK) == 0 && candidate.starts_with('/')) unshare = candidate;
        path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    }
    if (unshare.empty()) return std::unexpected("util-linux's unshare is not installed");
    std::vector<std::vector<std::string>> tries = {
        {unshare, "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--kill-child"}};
    if (::geteuid() == 0) tries.push_back({unshare, "--pid", "--fork", "--mount-proc", "--kill-child"});
    std::string why;
    for (auto const& prefix : tries) {
        auto argv = prefix;
        argv.insert(argv.end(), {"--", "/bin/sh", "-c", "exit 0"});
        auto child = spawn(SpawnOptions{.argv = argv, .out = Stdio::Null, .err = Stdio::Null});
        if (!child) return std::unexpected("unshare cannot be started: " + child.error().message());
        auto status = child->wait_for(std::chrono::seconds(30));
        if (status && *status && (*status)->code == 0) return prefix;
        if (!status || !*status) {
            child->signal(SIGKILL);
            (void)child->wait();
        }
        why += fmt::format("{}`{}` failed", why.empty() ? "" : "; ", fmt::join(prefix, " "));
    }
    return std::unexpected(why);
}

}  // namespace ravel::test
