// PrivateWriteFolders: the temporary folder (TMPDIR) and the application's
// data folder (RAVELTHORN_APP_DATA_DIR) of one test's own while it lives, so
// the private indexes of git writes and the records of writes of several
// steps are neither shared with the tests running beside it nor left in the
// real data folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>

#include "support/scoped_env.h"

namespace ravel::test {

class PrivateWriteFolders {
public:
    /// Points TMPDIR at root/tmp (created) and the data folder at root/data;
    /// the earlier values come back when destroyed.
    explicit PrivateWriteFolders(std::filesystem::path const& root) : data_(root / "data") {
        std::filesystem::create_directories(root / "tmp");
        env_.set("TMPDIR", (root / "tmp").string()).set("RAVELTHORN_APP_DATA_DIR", data_.string());
    }

    std::filesystem::path const& data() const { return data_; }

    /// The records of interrupted writes left in the data folder.
    std::size_t write_records() const {
        auto const folder = data_ / "git-write-intents";
        if (!std::filesystem::exists(folder)) return 0;
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
    }

private:
    std::filesystem::path data_;
    ScopedEnv env_;
};

}  // namespace ravel::test
