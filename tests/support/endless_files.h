// Files a crafted repository can hold that a whole read pays dearly for: a
// sparse file of 2 GiB (a few KiB on disk, and in git), a link to /dev/zero,
// which never ends, and a named pipe, whose opening waits for a writer.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/address_space_limit.h"

namespace ravel::test {

/// The kinds of costly file.
enum class EndlessFile { Sparse, DevZero, Fifo };

inline char const* endless_file_name(EndlessFile kind) {
    switch (kind) {
    case EndlessFile::Sparse: return "a sparse 2 GiB file";
    case EndlessFile::DevZero: return "a link to /dev/zero";
    case EndlessFile::Fifo: return "a named pipe";
    }
    return "";
}

/// Puts a costly file of kind at path (its folders made); a sparse one starts
/// with head and is then extended to 2 GiB with NUL bytes.
inline void place_endless_file(std::filesystem::path const& path, EndlessFile kind, std::string const& head = {}) {
    std::filesystem::create_directories(path.parent_path());
    switch (kind) {
    case EndlessFile::Sparse: {
        std::ofstream(path, std::ios::binary) << head;
        std::filesystem::resize_file(path, std::uint64_t{2} << 30);
        return;
    }
    case EndlessFile::DevZero: std::filesystem::create_symlink("/dev/zero", path); return;
    case EndlessFile::Fifo:
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        return;
    }
}

/// Runs work in a child that cannot hold a tenth of a 2 GiB file and is
/// stopped by SIGALRM after a minute, so a read of it whole fails (exit code
/// 1) and a read that never ends or never starts fails too (a signal),
/// instead of hanging the test.
inline std::optional<ChildEnd> run_bounded(std::function<void()> const& work) {
    return run_within_address_space(std::uint64_t{192} << 20, [&] {
        ::alarm(60);
        work();
    });
}

}  // namespace ravel::test
