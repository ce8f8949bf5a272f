// The test process in another working folder while a scope lives, for the
// tests of paths the application takes against its working folder.
#pragma once

#include <filesystem>

namespace ravel::test {

/// Moves the process into folder; the earlier working folder comes back when
/// destroyed.
class InWorkingFolder {
public:
    explicit InWorkingFolder(std::filesystem::path const& folder) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InWorkingFolder() { std::filesystem::current_path(saved_); }
    InWorkingFolder(InWorkingFolder const&) = delete;
    InWorkingFolder& operator=(InWorkingFolder const&) = delete;

private:
    std::filesystem::path saved_;
};

}  // namespace ravel::test
