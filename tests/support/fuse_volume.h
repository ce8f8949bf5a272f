// FuseVolume: a FUSE folder (ravel_fuse_passthrough) over a backing folder
// that refuses renameat2 flags and hard links as rclone or s3fs do, mounted
// in a mount namespace of the calling thread's own (which the processes it
// starts inherit), so nothing outside the test sees it.
#pragma once

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "support/build_paths.h"

namespace ravel::test {

class FuseVolume {
public:
    /// Mounts the passthrough of backing (created when missing) at
    /// mount_point (created when missing) and waits, up to a minute, until
    /// the mount answers.
    FuseVolume(std::filesystem::path backing, std::filesystem::path mount_point)
        : mount_point_(std::move(mount_point)) {
        auto const program = build_program("ravel_fuse_passthrough");
        if (!std::filesystem::exists(program)) {
            why_unmounted_ = "ravel_fuse_passthrough was not built (no libfuse3 here)";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_unmounted_ = "no /dev/fuse here";
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_unmounted_ = "no private mount namespace here";
            return;
        }
        std::filesystem::create_directories(backing);
        std::filesystem::create_directories(mount_point_);
        struct ::stat before {};
        ::stat(mount_point_.c_str(), &before);
        std::string const program_text = program.string(), backing_text = backing.string(),
                          mount_text = mount_point_.string();
        char* argv[] = {const_cast<char*>(program_text.c_str()), const_cast<char*>(backing_text.c_str()),
                        const_cast<char*>(mount_text.c_str()), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        int const spawned = ::posix_spawn(&daemon_, argv[0], nullptr, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        if (spawned != 0) {
            daemon_ = -1;
            why_unmounted_ = "ravel_fuse_passthrough could not start";
            return;
        }
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < deadline) {
            struct ::stat now {};
            if (::stat(mount_point_.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
                mounted_ = true;
                return;
            }
            int status = 0;
            if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
                daemon_ = -1;
                why_unmounted_ = "ravel_fuse_passthrough could not mount here";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why_unmounted_ = "ravel_fuse_passthrough did not mount within a minute";
    }
    ~FuseVolume() {
        if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            int status = 0;
            ::waitpid(daemon_, &status, 0);
        }
    }
    FuseVolume(FuseVolume const&) = delete;
    FuseVolume& operator=(FuseVolume const&) = delete;

    /// False where the test may not mount (it should then skip).
    bool mounted() const { return mounted_; }
    /// What stood in the way when not mounted: the message to skip with.
    std::string_view why_unmounted() const { return why_unmounted_; }
    std::filesystem::path const& path() const { return mount_point_; }

private:
    std::filesystem::path mount_point_;
    pid_t daemon_ = -1;
    bool mounted_ = false;
    std::string_view why_unmounted_;
};

}  // namespace ravel::test
