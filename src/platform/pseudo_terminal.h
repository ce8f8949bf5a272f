// Pseudo-terminals: the master side of a new PTY pair of a given size, which
// a child opens by the slave's path as its controlling terminal (the spawn's
// controlling_terminal, process/subprocess.h); resized with TIOCSWINSZ.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/unique_fd.h"

namespace ravel {

/// The master side of a PTY pair; non-blocking, close-on-exec.
class PtyMaster {
public:
    /// A new pair of rows by columns (pixel size 0), or the OS error text.
    static std::expected<PtyMaster, std::string> open(std::uint16_t rows, std::uint16_t cols);

    int fd() const { return fd_.get(); }
    /// The path a child opens to make the slave side its terminal.
    std::string const& slave_path() const { return slave_path_; }
    /// Sets the terminal's size (pixel size 0); the OS error text on failure.
    std::expected<void, std::string> resize(std::uint16_t rows, std::uint16_t cols) const;
    /// Another descriptor of the same master (close-on-exec).
    std::expected<UniqueFd, std::string> duplicate() const;

private:
    PtyMaster(UniqueFd fd, std::string slave_path) : fd_(std::move(fd)), slave_path_(std::move(slave_path)) {}
    UniqueFd fd_;
    std::string slave_path_;
};

}  // namespace ravel
