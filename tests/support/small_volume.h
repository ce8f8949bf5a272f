// SmallVolume: a tmpfs of a few KiB for tests of writes that meet a full
// disk, mounted in a mount namespace of the calling thread's own (which the
// processes it starts inherit), so nothing outside the test sees it.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace ravel::test {

class SmallVolume {
public:
    /// Mounts a tmpfs of `bytes` at mount_point (created when missing).
    SmallVolume(std::filesystem::path mount_point, std::uint64_t bytes) : mount_point_(std::move(mount_point)) {
        if (::unshare(CLONE_NEWNS) != 0) return;
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        std::filesystem::create_directories(mount_point_);
        std::string const options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallVolume() {
        if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    SmallVolume(SmallVolume const&) = delete;
    SmallVolume& operator=(SmallVolume const&) = delete;

    /// False where the test may not mount (it should then skip).
    bool mounted() const { return mounted_; }
    std::filesystem::path const& path() const { return mount_point_; }

    /// Fills the volume with the file "filler" until about `left` bytes are free.
    void fill_leaving(std::uint64_t left) const {
        struct statvfs st {};
        if (::statvfs(mount_point_.c_str(), &st) != 0) return;
        std::uint64_t const free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
        if (free <= left) return;
        std::ofstream(mount_point_ / "filler", std::ios::binary) << std::string(free - left, 'f');
    }

private:
    std::filesystem::path mount_point_;
    bool mounted_ = false;
};

}  // namespace ravel::test
