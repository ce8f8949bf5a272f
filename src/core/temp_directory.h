// TempDirectory: a uniquely named directory in the application's
// temporaries folder (core/temp_folder), named for the process that made it
// (core/temporary_files), made exclusively and held open by descriptor from
// then on, and deleted with everything inside when its owner drops it, while
// it still stands at its name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/dir_handle.h"
#include "core/result.h"

namespace ravel {

/// An owned temporary directory. Move-only; the last owner deletes it
/// recursively, never through a link (errors ignored).
class TempDirectory {
public:
    /// Creates temporary_name_for(prefix without its trailing '-'), which
    /// names this process as its maker (".{prefix}.{pid}-{start}-{origin}.{random}.rvtmp":
    /// one a killed run left is swept with the folder's other temporaries
    /// once its maker is proven gone), in the temporaries folder
    /// (make_in_temporaries: the system temporary folder, or the
    /// application's private one where other users may rearrange that or it
    /// cannot hold the directory) where nothing stands yet, opens it without
    /// following a link and gives it the mode (exactly, whatever the umask)
    /// through its descriptor. Fails with the operating system's error after
    /// the path, ELOOP when a link took its name before it was opened, or,
    /// where no folder of the user's may be kept in the system temporary
    /// folder and there is no data folder, its path and why ("… is open to
    /// other users' writes without the sticky bit").
    static Result<TempDirectory> create(std::string_view prefix, mode_t mode = 0700);

    TempDirectory() = default;
    TempDirectory(TempDirectory&& other) noexcept;
    TempDirectory& operator=(TempDirectory&& other) noexcept;
    TempDirectory(TempDirectory const&) = delete;
    TempDirectory& operator=(TempDirectory const&) = delete;
    ~TempDirectory() { remove(); }

    std::filesystem::path const& path() const { return path_; }
    /// The directory as it was made, held open: what its owner writes in it
    /// goes through this, never through its path, which may have been
    /// given to something else meanwhile. Only for one that owns a directory.
    DirHandle const& dir() const { return held_->dir; }
    /// Deletes the directory now, with everything below it, where the one it
    /// made still stands at its name; the handle owns nothing afterwards.
    void remove();

private:
    struct Held {
        DirHandle parent;
        DirHandle dir;
        std::string name;
        struct ::stat made {};
    };
    TempDirectory(std::filesystem::path path, std::unique_ptr<Held> held)
        : path_(std::move(path)), held_(std::move(held)) {}
    std::filesystem::path path_;
    std::unique_ptr<Held> held_;
};

}  // namespace ravel
