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
#include <string_view>

namespace ravel::test {

class SmallVolume {
public:
    /// Mounts a tmpfs of `bytes` at mount_point (created when missing), with
    /// the given mount flags (MS_NOEXEC: nothing on it may be executed).
    SmallVolume(std::filesystem::path mount_point, std::uint64_t bytes, unsigned long flags = 0)
        : mount_point_(std::move(mount_point)) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_unmounted_ = "no private mount namespace here";
            return;
        }
        std::filesystem::create_directories(mount_point_);
        std::string const options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", mount_point_.c_str(), "tmpfs", flags, options.c_str()) == 0;
        if (!mounted_) why_unmounted_ = "no tmpfs here";
    }
    ~SmallVolume() {
        if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    SmallVolume(SmallVolume const&) = delete;
    SmallVolume& operator=(SmallVolume const&) = delete;

    /// False where the test may not mount (it should then skip).
    bool mounted() const { return mounted_; }
    /// What stood in the way when not mounted: the message to skip with.
    std::string_view why_unmounted() const { return why_unmounted_; }
    std::filesystem::path const& path() const { return mount_point_; }

    /// Fills the volume with the file "filler" until about `left` bytes are
    /// free; false when it could not (the volume is unreadable, or has no
    /// more than `left` free already).
    bool fill_leaving(std::uint64_t left) const {
        struct statvfs st {};
        if (::statvfs(mount_point_.c_str(), &st) != 0) return false;
        std::uint64_t const free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
        if (free <= left) return false;
        std::ofstream(mount_point_ / "filler", std::ios::binary) << std::string(free - left, 'f');
        return true;
    }

private:
    std::filesystem::path mount_point_;
    bool mounted_ = false;
    std::string_view why_unmounted_;
};

}  // namespace ravel::test
