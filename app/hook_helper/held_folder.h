// The folders of the application's own that the hook program reads and
// writes in, held open by their descriptors, and the files it writes there.
// A folder is opened without following a link at its name and is used only
// where it is the application's: a file in it is read, made, replaced or
// removed only through that descriptor, never by a path a link or a swapped
// folder could lead elsewhere, and only where what stands at its name is a
// file of the application's own (or nothing). The program links no module
// of the application, so it keeps these few steps of its own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::hook {

/// What a folder must be to be used.
enum class FolderUse {
    MadeHere,   ///< one the application made: the user's, with no access for anyone else
    UsersOwn,   ///< a folder of the user's, whatever its mode
};

/// A folder held open by its descriptor; closed when dropped.
class HeldFolder {
public:
    /// The folder at path, its last component opened without following a
    /// link and never waited on. The error says why it is not used: "{path}
    /// is a symbolic link", "{path} is not a folder", "{path} is not the
    /// user's own", "{path} was not made by the application (others may use
    /// it)", "couldn't open {path}: {cause}", "couldn't inspect {path}: {cause}".
    static std::expected<HeldFolder, std::string> open(std::string path, FolderUse use = FolderUse::MadeHere);

    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(HeldFolder const&) = delete;
    HeldFolder& operator=(HeldFolder const&) = delete;
    ~HeldFolder();

    int fd() const { return fd_; }
    std::string const& path() const { return path_; }
    /// path()/name, for messages.
    std::string path_of(std::string_view name) const;

    /// Why what stands at name (links not followed) is none of the
    /// application's own files: "{path} {why}" or "couldn't inspect {path}:
    /// {cause}"; none where it is one, or where nothing stands there.
    std::optional<std::string> not_own_file(std::string const& name) const;
    /// The whole of the file name where it is the application's own, never
    /// waited on; none otherwise (nothing there included).
    std::optional<std::string> read_own_file(std::string const& name) const;
    /// Makes the new file name exclusively (0600, never through anything
    /// standing there) and writes text to it, flushed: "couldn't create
    /// {path}: {cause}", "couldn't write {path}: {cause}". A failed write
    /// removes it again.
    std::optional<std::string> write_new_file(std::string const& name, std::string_view text) const;
    /// Replaces name by text, whole: written as write_new_file writes it
    /// under temp (a leftover of the application's own there removed first)
    /// and renamed over name. A stranger at either name is left as it
    /// stands and named in the error, as is a failed step ("couldn't place
    /// {path}: {cause}").
    std::optional<std::string> replace_file(std::string const& name, std::string const& temp,
                                            std::string_view text) const;

private:
    HeldFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

}  // namespace ravel::hook
