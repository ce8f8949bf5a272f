// The preview's screenshot on the test shell's window (the headless's
// MemoryWindow), saved in a temporary folder shared with a neighbour who
// planted entries of its own at every name the screenshot could take.
#include "preview/preview_screenshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/fake_shell.h"
#include "support/rearranging_neighbour.h"
#include "support/scoped_env.h"
#include "support/shared_folder_neighbour.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

struct PreviewScreenshot : ::testing::Test {
    test::TempDir root;
    test::SharedFolder shared{root.path()};
    test::ScopedEnv env;
    test::FakeShell shell;
    std::string png;

    void SetUp() override {
        env.set("TMPDIR", shared.path().string());
        ExternalWindowRequest request;
        request.label = "preview";
        request.url = "http://localhost:5173/";
        auto window = shell.create_external_window(std::move(request));
        ASSERT_TRUE(window) << window.error();
        png = (*window)->snapshot_png().value_or("");
        ASSERT_FALSE(png.empty());
    }

    // The answer names a file of the shared folder that is the application's
    // own and holds the image, and none of the neighbour's.
    ::testing::AssertionResult holds_the_image(fs::path const& path) const {
        if (path.parent_path() != shared.path()) return ::testing::AssertionFailure() << path << " is elsewhere";
        struct ::stat st {};
        if (::lstat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << path << " is missing";
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 || (st.st_mode & 07777) != 0600)
            return ::testing::AssertionFailure() << path << " is not a private file of the user's own";
        if (shared.planted_at(path)) return ::testing::AssertionFailure() << path << " is the neighbour's";
        if (test::read_text(path) != png) return ::testing::AssertionFailure() << path << " does not hold the image";
        return ::testing::AssertionSuccess();
    }
};

TEST_F(PreviewScreenshot, IsAPrivateFileAtItsNameWhereNothingStands) {
    auto shot = capture_screenshot_inner(shell);
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_TRUE(std::regex_match(fs::path(*shot).filename().string(), std::regex(R"(ravelthorn-screenshot-\d+\.png)")));
    EXPECT_TRUE(holds_the_image(*shot));
}

// In a temporary folder every user may write without the sticky bit, the
// neighbour renames the file at the answered name away and puts its own
// there: the screenshot is kept in the application's private temporaries
// folder instead, where the answered name stays the image's.
TEST_F(PreviewScreenshot, InAnOpenTemporaryFolderIsKeptWhereNoNeighbourCanReach) {
    ::chmod(shared.path().c_str(), 0777);
    env.set("RAVELTHORN_APP_DATA_DIR", (root / "data").string());
    auto shot = capture_screenshot_inner(shell);
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(test::take_names(shared.path(), "ravelthorn-screenshot-", {{"x", "the neighbour's"}}), 0);
    EXPECT_EQ(fs::path(*shot).parent_path(), root / "data" / "temporary");
    EXPECT_EQ(test::read_text(*shot), png);
}

// Whatever the neighbour planted, from one second back to 25 s ahead, the
// screenshot answers at once with a file of its own beside them, and the
// entries planted and the user's files they lead to stay as they were.
struct PreviewScreenshotBesideANeighbour : PreviewScreenshot, ::testing::WithParamInterface<test::NeighbourPlant> {};

TEST_P(PreviewScreenshotBesideANeighbour, GoesToANameOfItsOwn) {
    if (!shared.plant(GetParam(), test::names_by_the_millisecond("ravelthorn-screenshot-", ".png")))
        GTEST_SKIP() << "this process cannot plant another user's entries";
    test::WarningCapture warnings;
    auto shot = test::within_neighbours_deadline(shared, [&] { return capture_screenshot_inner(shell); });
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_TRUE(std::regex_match(fs::path(*shot).filename().string(),
                                 std::regex(R"(ravelthorn-screenshot-\d+-[A-Za-z0-9]{12}\.png)")))
        << *shot;
    EXPECT_TRUE(holds_the_image(*shot));
    EXPECT_TRUE(shared.untouched());
    EXPECT_NE(warnings.text().find("is taken by an entry not of the application's, left as it stands"),
              std::string::npos)
        << warnings.text();
}

INSTANTIATE_TEST_SUITE_P(Plants, PreviewScreenshotBesideANeighbour, ::testing::ValuesIn(test::kNeighbourPlants),
                         [](auto const& info) { return test::plant_name(info.param); });

}  // namespace
}  // namespace ravel
