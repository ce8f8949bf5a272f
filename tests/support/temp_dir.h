// TempDir: a fresh directory for one test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ravel::test {

/// Creates a unique directory under the system's temporary directory and
/// removes it with everything inside when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return path_; }
    std::filesystem::path operator/(std::filesystem::path const& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

/// Writes text to a file, creating parent directories.
void write_text(std::filesystem::path const& path, std::string const& text);
/// Reads a whole file; empty when it cannot be read.
std::string read_text(std::filesystem::path const& path);
/// The names of the entries in a folder, sorted.
std::vector<std::string> names_in(std::filesystem::path const& dir);

}  // namespace ravel::test
