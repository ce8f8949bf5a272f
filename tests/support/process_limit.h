// A process limit (RLIMIT_NPROC) for one instance of the application. The
// limit counts every process and thread of the user, and root is not held to
// it, so the instance runs as a user no other process runs as: the count is
// then the instance's alone, and a limit a few above it means what it says.
// Making such a user takes root; the tests skip otherwise.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace ravel::test {

/// A limit that never binds here; a lifted limit is raised to it.
inline constexpr rlim_t kRoomy = 4096;

namespace process_limit_detail {

// The real user and the thread count of one process, from its status file.
inline std::optional<std::pair<uid_t, std::size_t>> user_and_threads(std::string const& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    std::optional<uid_t> uid;
    std::size_t threads = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Uid:")) uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
        if (line.starts_with("Threads:")) threads = std::strtoul(line.c_str() + 8, nullptr, 10);
    }
    if (!uid) return std::nullopt;
    return std::pair{*uid, threads};
}

// Runs work in a forked child as uid (group too); its exit code (1 where
// work answered false), or -1.
inline int as_user(uid_t uid, std::function<bool()> const& work) {
    auto const end = run_in_child(
        [&] {
            if (!work()) ::_exit(1);
        },
        [&] {
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
        });
    return end && end->signal == 0 ? end->exit_code : -1;
}

}  // namespace process_limit_detail

/// How many processes and threads run as uid now.
inline std::size_t tasks_of(uid_t uid) {
    std::size_t count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (dirent* entry = ::readdir(proc)) {
        std::string const name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto found = process_limit_detail::user_and_threads(name); found && found->first == uid)
            count += found->second;
    }
    ::closedir(proc);
    return count;
}

/// A user no process runs as (one per test process), or nothing when this
/// process may not take another user's identity (it is not root).
inline std::optional<uid_t> unused_user() {
    if (::geteuid() != 0) return std::nullopt;
    for (uid_t uid = 3'000'000'000u + static_cast<uid_t>(::getpid()) * 16u;; ++uid)
        if (tasks_of(uid) == 0) return uid;
}

/// Gives root and everything under it to uid; false when it could not.
inline bool hand_over(std::filesystem::path const& root, uid_t uid) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (::lchown(it->path().c_str(), uid, uid) != 0) return false;
    return !ec && ::lchown(root.c_str(), uid, uid) == 0;
}

/// Whether uid may execute the program (every folder above it open to it).
inline bool executable_by(uid_t uid, std::filesystem::path const& program) {
    return process_limit_detail::as_user(uid, [&] { return ::access(program.c_str(), X_OK) == 0; }) == 0;
}

/// The program, as uid can run it: where a folder above it is closed to
/// others (a checkout in root's home), links to it and to the named programs
/// it runs from beside it, made in room (opened to others); nothing when
/// uid can run neither.
inline std::optional<std::filesystem::path> runnable_by(uid_t uid, std::filesystem::path const& program,
                                                         std::vector<std::string> const& beside,
                                                         std::filesystem::path const& room) {
    if (executable_by(uid, program)) return program;
    std::error_code ec;
    std::filesystem::permissions(room, std::filesystem::perms(0755), ec);
    std::vector<std::string> names = beside;
    names.push_back(program.filename().string());
    for (auto const& name : names) {
        std::filesystem::path const from = program.parent_path() / name, to = room / name;
        std::filesystem::create_hard_link(from, to, ec);
        if (ec) std::filesystem::copy_file(from, to, ec);
        if (ec) return std::nullopt;
    }
    std::filesystem::path const linked = room / program.filename();
    if (!executable_by(uid, linked)) return std::nullopt;
    return linked;
}

/// Sets the process limit of a running process of uid's. It is set as that
/// user: root may change another user's limits only with CAP_SYS_RESOURCE,
/// which a container's root often lacks. False when it could not.
inline bool set_process_limit(pid_t pid, uid_t uid, rlim_t soft, rlim_t hard) {
    return process_limit_detail::as_user(uid, [&] {
               struct rlimit const limit {soft, hard};
               return ::prlimit(pid, RLIMIT_NPROC, &limit, nullptr) == 0;
           }) == 0;
}

/// For a forked child (child_process.h's prepare): takes uid's identity
/// under the process limit soft:hard, which the child may raise up to hard;
/// ends the child with 126 when it cannot.
inline void become_limited_user(uid_t uid, rlim_t soft, rlim_t hard) {
    struct rlimit const limit {soft, hard};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(126);
}

/// The launcher (Harness::Options::launcher) that starts a program as uid
/// under the process limit soft:hard; empty without util-linux's prlimit and
/// setpriv.
inline std::vector<std::string> as_user_under_limit(uid_t uid, rlim_t soft, rlim_t hard) {
    std::filesystem::path const prlimit = "/usr/bin/prlimit", setpriv = "/usr/bin/setpriv";
    if (::access(prlimit.c_str(), X_OK) != 0 || ::access(setpriv.c_str(), X_OK) != 0) return {};
    std::string const id = std::to_string(uid);
    return {prlimit.string(), "--nproc=" + std::to_string(soft) + ":" + std::to_string(hard), setpriv.string(),
            "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

}  // namespace ravel::test
