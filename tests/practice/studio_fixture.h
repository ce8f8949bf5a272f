// A small cabinet on disk for the studio's tests.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "practice/cabinet.h"
#include "practice/cases.h"
#include "support/temp_dir.h"

namespace ravel::test {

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
