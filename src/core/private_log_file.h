// PrivateLogFile: an append-only record file only its user can read, one of
// the application's own files (core/own_files) in a folder of its own: the
// folder 0700 and the file 0600 whatever the umask (both tightened when they
// already exist), neither reached through a link; copies share the file, and
// each record is written whole under the file's mutex.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/dir_handle.h"
#include "core/own_files.h"

namespace ravel {

class PrivateLogFile {
public:
    /// The folder name of root, opened as the application's own
    /// (open_own_folder): made 0700, or tightened to it. root is made when
    /// missing, its missing parents too, as create_private_directory makes
    /// them, and reached as the system resolves it; a link or anything else
    /// at name is left as it is, and the error says so.
    static OwnResult<DirHandle> prepare_directory(std::filesystem::path const& root, std::string_view name);
    /// Opens the file name of dir for appending as the application's own
    /// (open_own_file): a new one 0600, an existing one of the user's
    /// tightened to 0600 (one with another name too taken into a file of its
    /// own first, the other name keeping its file); anything else is left as
    /// it is and the error says so.
    static OwnResult<PrivateLogFile> open(DirHandle const& dir, std::string_view name);

    std::filesystem::path const& path() const;
    /// Appends one record; a record that cannot be written is lost.
    void append(std::string_view record) const;

private:
    struct State;
    explicit PrivateLogFile(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace ravel
