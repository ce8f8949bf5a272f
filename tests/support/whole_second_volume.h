// WholeSecondVolume: a real ext4 file system made with 128-byte inodes,
// which keep file times only to the whole second (as ext3 and HFS+ do), in
// an image file mounted over a loop device in a mount namespace of the
// calling thread's own (which the processes it starts inherit), so nothing
// outside the test sees it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "process/subprocess.h"

namespace ravel::test {

class WholeSecondVolume {
public:
    /// Makes an image of `bytes` at image and mounts it at mount_point
    /// (created when missing).
    WholeSecondVolume(std::filesystem::path const& image, std::filesystem::path mount_point, std::uint64_t bytes)
        : mount_point_(std::move(mount_point)) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_unmounted_ = "no private mount namespace here";
            return;
        }
        {
            int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            bool const sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
            if (fd >= 0) ::close(fd);
            if (!sized) {
                why_unmounted_ = "no room for a file system image here";
                return;
            }
        }
        if (!ran({program("mkfs.ext4"), "-q", "-F", "-I", "128", "-O", "^has_journal", image.string()})) {
            why_unmounted_ = "mkfs.ext4 could not make an image here";
            return;
        }
        std::filesystem::create_directories(mount_point_);
        // mount(8) finds a free loop device and frees it again at the unmount.
        mounted_ = ran({program("mount"), "-t", "ext4", "-o", "loop", image.string(), mount_point_.string()});
        if (!mounted_) why_unmounted_ = "no loop device could be mounted here";
    }
    ~WholeSecondVolume() {
        if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    WholeSecondVolume(WholeSecondVolume const&) = delete;
    WholeSecondVolume& operator=(WholeSecondVolume const&) = delete;

    /// False where the test may not mount (it should then skip).
    bool mounted() const { return mounted_; }
    /// What stood in the way when not mounted: the message to skip with.
    std::string_view why_unmounted() const { return why_unmounted_; }
    std::filesystem::path const& path() const { return mount_point_; }

private:
    // The system folders first: a test's search path may lack the sbin ones.
    static std::string program(std::string const& name) {
        for (char const* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
            auto candidate = std::filesystem::path(folder) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        return name;
    }
    static bool ran(std::vector<std::string> argv) {
        auto run = run_with_deadline({.argv = std::move(argv)}, std::chrono::seconds(60));
        return run && run->status.code == std::optional<int>(0);
    }

    std::filesystem::path mount_point_;
    bool mounted_ = false;
    std::string_view why_unmounted_;
};

}  // namespace ravel::test
