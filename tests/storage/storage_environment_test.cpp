// The storage tests create many small database files whose every commit is
// synced to disk. When the machine has a RAM-backed temporary file system
// and no temporary directory was chosen, the files go there: they are still
// real files, without the cost of a disk flush per statement.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

class RamTemporaryDirectory : public ::testing::Environment {
public:
    void SetUp() override {
        std::error_code ec;
        if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", ec))
            ::setenv("TMPDIR", "/dev/shm", 0);
    }
};

auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RamTemporaryDirectory);

}  // namespace
