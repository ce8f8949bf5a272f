// A saved copy of a checkout's index file, taken before a mutation that may
// have to be rolled back. What is put back is the file itself, so every entry's
// flags come back with it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "git/git_operation.h"

namespace ravel::git {

/// The index file's path and bytes, or the note that there was none.
struct IndexSnapshot {
    std::filesystem::path path;
    std::optional<std::string> bytes;

    /// Reads the checkout's index ("Couldn't safely prepare the commit." on failure).
    static std::expected<IndexSnapshot, GitOpError> capture(std::filesystem::path const& checkout);
    /// Puts the saved state back where it changed, under git's index lock
    /// (refused while another holds it); the failure text on error.
    std::expected<void, std::string> restore() const;
};

}  // namespace ravel::git
