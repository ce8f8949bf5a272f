// A small cabinet on disk for the studio's tests.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "practice/cabinet.h"
#include "practice/cases.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// Every entry below root by its relative path, with what it holds: "folder",
/// "file " and its bytes, or "link " and its target.
inline std::map<std::string, std::string> tree_snapshot(std::filesystem::path const& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::string const rel = it->path().lexically_relative(root).string();
        if (it->is_symlink()) out[rel] = "link " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "folder";
        else out[rel] = "file " + read_text(it->path());
    }
    return out;
}

/// A fresh cabinet named "Cab" of the given locale in a temporary folder.
class StudioCabinet {
public:
    explicit StudioCabinet(std::string const& locale = "ro-RO") {
        auto load = practice::create_cabinet(dir_.path(), "Cab", locale);
        EXPECT_TRUE(load) << load.error();
        root_ = dir_ / "Cab";
    }
    std::filesystem::path const& root() const { return root_; }
    std::filesystem::path operator/(std::filesystem::path const& rel) const { return root_ / rel; }
    TempDir const& dir() const { return dir_; }

    /// Creates a client and returns its folder name.
    std::string client(std::string const& name) {
        auto detail = practice::create_client(root_, name);
        EXPECT_TRUE(detail) << detail.error();
        return detail ? detail->folder_name : std::string();
    }
    /// Creates a case and returns its slug.
    std::string add_case(std::string const& client, std::optional<std::string> number) {
        auto record = practice::create_case(root_, client, number);
        EXPECT_TRUE(record) << record.error();
        return record ? record->number_slug : std::string();
    }

private:
    TempDir dir_;
    std::filesystem::path root_;
};

}  // namespace ravel::test
