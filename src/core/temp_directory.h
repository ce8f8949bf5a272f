// TempDirectory: a uniquely named directory in the system temporary
// directory, deleted with everything inside when its owner drops it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace ravel {

/// An owned temporary directory. Move-only; the last owner deletes it
/// recursively (errors ignored).
class TempDirectory {
public:
    /// Creates "{prefix}{6 random letters and digits}" in the system temporary
    /// directory ($TMPDIR, else /tmp) with the given mode (exactly, whatever
    /// the umask). Fails with the operating system's error.
    static Result<TempDirectory> create(std::string_view prefix, mode_t mode = 0700);
    /// The system temporary directory: $TMPDIR when set and not empty, else /tmp.
    static std::filesystem::path system_temp_dir();

    TempDirectory() = default;
    TempDirectory(TempDirectory&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempDirectory& operator=(TempDirectory&& other) noexcept;
    TempDirectory(TempDirectory const&) = delete;
    TempDirectory& operator=(TempDirectory const&) = delete;
    ~TempDirectory() { remove(); }

    std::filesystem::path const& path() const { return path_; }
    /// Deletes the directory now; the handle owns nothing afterwards.
    void remove();

private:
    explicit TempDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace ravel
