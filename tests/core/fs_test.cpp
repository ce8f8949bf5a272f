#include "core/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "support/file_modes.h"
#include "support/temp_dir.h"

// The application's own folders are the user's alone whatever the umask,
// each missing parent it makes on the way included.

namespace ravel {
namespace {

namespace fs = std::filesystem;
using test::mode_of;

struct OpenUmask : ::testing::Test {
    test::TempDir dir;
    mode_t saved = ::umask(0);
    ~OpenUmask() override { ::umask(saved); }
};

TEST_F(OpenUmask, EveryFolderMadeOnTheWayIsPrivate) {
    struct Case {
        char const* name;
        std::function<bool(fs::path const&)> make;  ///< makes a/b/c below the folder given
    } const cases[] = {
        {"a private folder", [](fs::path const& at) { return create_private_directory(at / "a/b/c").has_value(); }},
        {"a file's parents",
         [](fs::path const& at) {
             return atomic_write_file(at / "a/b/c/state.json", "{}", {.mode = 0600, .create_parent = true})
                 .has_value();
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const at = dir / c.name;
        fs::create_directory(at);
        ::chmod(at.c_str(), 0755);
        ASSERT_TRUE(c.make(at));
        for (auto const* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(at / folder), 0700u) << folder;
        // A folder that was there stays as it was.
        EXPECT_EQ(mode_of(at), 0755u);
    }
    EXPECT_EQ(mode_of(dir / "a file's parents/a/b/c/state.json"), 0600u);
}

}  // namespace
}  // namespace ravel
