// PrivateLogFile: an append-only record file only its user can read. Its
// directory is 0700 and the file 0600 whatever the umask (both tightened when
// they already exist); copies share the file, and each record is written
// whole under the file's mutex.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace ravel {

class PrivateLogFile {
public:
    /// Creates `dir` (and its parents) private to the user, or tightens it to
    /// 0700; false when either fails.
    static bool prepare_directory(std::filesystem::path const& dir);
    /// Opens `path` for appending, creating it 0600; none when that fails.
    static std::optional<PrivateLogFile> open(std::filesystem::path const& path);

    std::filesystem::path const& path() const;
    /// Appends one record; a record that cannot be written is lost.
    void append(std::string_view record) const;

private:
    struct State;
    explicit PrivateLogFile(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace ravel
