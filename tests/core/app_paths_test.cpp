// The application's folders as the environment names them: each made
// absolute where it is looked up, against the working folder, a relative XDG
// base directory ignored; with the working folder gone, a relative data
// folder is refused by name, never exchanged for the per-user one.
#include "core/app_paths.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/app_info.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/working_folder.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

constexpr char const* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "RAVELTHORN_APP_DATA_DIR"};

TEST(AppPaths, EveryFolderTheEnvironmentNamesIsAbsolute) {
    test::TempDir dir;
    fs::path const start = fs::canonical(dir.path());
    std::string const id(kAppIdentifier);
    struct Row {
        char const* name;
        std::map<std::string, std::string> env;  // set; the other variables unset
        fs::path home, data, profile, logs;      // what home_dir, app_data_dir, profile_app_data_dir, app_log_dir give
    };
    Row const rows[] = {
        {"a relative data folder", {{"HOME", "/h"}, {"RAVELTHORN_APP_DATA_DIR", "rel-data"}},
         "/h", start / "rel-data", "/h/.local/share/" + id, "/h/.local/state/" + id + "/logs"},
        {"an absolute data folder", {{"HOME", "/h"}, {"RAVELTHORN_APP_DATA_DIR", "/d"}},
         "/h", "/d", "/h/.local/share/" + id, "/h/.local/state/" + id + "/logs"},
        {"a relative home", {{"HOME", "rel-home"}},
         start / "rel-home", start / "rel-home/.local/share" / id, start / "rel-home/.local/share" / id,
         start / "rel-home/.local/state" / id / "logs"},
        {"relative XDG folders, ignored", {{"HOME", "/h"}, {"XDG_DATA_HOME", "xd"}, {"XDG_STATE_HOME", "xs"}},
         "/h", "/h/.local/share/" + id, "/h/.local/share/" + id, "/h/.local/state/" + id + "/logs"},
        {"absolute XDG folders", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/xd"}, {"XDG_STATE_HOME", "/xs"}},
         "/h", "/xd/" + id, "/xd/" + id, "/xs/" + id + "/logs"},
    };
    test::InWorkingFolder const in(start);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        test::ScopedEnv env;
        for (char const* name : kVariables) env.unset(name);
        for (auto const& [name, value] : row.env) env.set(name, value);
        EXPECT_EQ(home_dir(), row.home);
        EXPECT_EQ(app_data_dir(), row.data);
        EXPECT_EQ(profile_app_data_dir(), row.profile);
        EXPECT_EQ(app_log_dir(), row.logs);
    }
}

TEST(AppPaths, ARelativeDataFolderWithNoWorkingFolderIsRefusedByName) {
    test::TempDir dir;
    fs::create_directories(dir / "gone");
    test::InWorkingFolder const in(dir / "gone");
    fs::remove(dir / "gone");
    test::ScopedEnv env;
    for (char const* name : kVariables) env.unset(name);
    env.set("HOME", "/h").set("RAVELTHORN_APP_DATA_DIR", "rel-data");
    auto const found = find_app_data_dir();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().written, "rel-data");
    EXPECT_EQ(found.error().text(),
              "RAVELTHORN_APP_DATA_DIR is a relative path and the working folder it is relative to cannot be found: "
              "No such file or directory (os error 2)");
    EXPECT_EQ(app_data_dir(), std::nullopt);
    // A relative home names no folder either; an absolute one still does.
    env.set("HOME", "rel-home");
    EXPECT_EQ(home_dir(), std::nullopt);
    env.set("RAVELTHORN_APP_DATA_DIR", "/d");
    EXPECT_EQ(app_data_dir(), fs::path("/d"));
}

}  // namespace
}  // namespace ravel
