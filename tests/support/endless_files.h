// Files a crafted repository can hold that a whole read pays dearly for: a
// sparse file of 2 GiB (a few KiB on disk, and in git), a link to /dev/zero,
// which never ends, and a named pipe, whose opening waits for a writer.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/address_space_limit.h"
#include "support/temp_dir.h"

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

/// Every kind of costly file.
inline std::vector<EndlessFile> const& all_endless_files() {
    static std::vector<EndlessFile> const kinds = {EndlessFile::Sparse, EndlessFile::DevZero, EndlessFile::Fifo};
    return kinds;
}

/// Expects a project whose file (named relative to the project folder) is
/// costly to be answered as one whose file cannot be read: answer gives, for a
/// project folder, what the reader under test shows as one comparable text.
/// The expected text comes from a project whose file holds one invalid byte;
/// then for each kind the file is placed starting with head and answer runs
/// in run_bounded, which must end cleanly with the same text. The trace names
/// the case by label (the file's name when empty).
inline void expect_costly_file_read_as_unreadable(std::filesystem::path const& file, std::string const& head,
                                                  std::function<std::string(std::filesystem::path const&)> const& answer,
                                                  std::vector<EndlessFile> const& kinds = all_endless_files(),
                                                  std::string const& label = {}) {
    TempDir unreadable;
    write_text(unreadable / file, "\xff");
    std::string const expected = answer(unreadable.path());
    for (auto kind : kinds) {
        SCOPED_TRACE(fmt::format("{}: {}", label.empty() ? file.string() : label, endless_file_name(kind)));
        TempDir dir;
        place_endless_file(dir / file, kind, head);
        auto const end = run_bounded([&] {
            if (answer(dir.path()) != expected) throw std::runtime_error("a different answer");
        });
        ASSERT_TRUE(end);
        EXPECT_EQ(end->signal, 0);
        EXPECT_EQ(end->exit_code, 0);
    }
}

}  // namespace ravel::test
