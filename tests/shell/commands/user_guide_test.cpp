/*
 * Takes one temporary folder through a missing, a readable and a badly encoded guide, checking the
 * text or the exact error each time.
 */
#include <gtest/gtest.h>

#include "shell/commands/lifecycle_commands.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

TEST(UserGuide, ReadFromTheResourcesFolder) {
    TempDir dir;
    EXPECT_EQ(read_user_guide(dir.path()).error(), "Failed to read user guide: No such file or directory (os error 2)");
    // A folder that could not be resolved arrives as an error, whose text is carried into the
    // answer.
    EXPECT_EQ(read_user_guide(std::unexpected(std::string("no executable"))).error(),
              "Failed to resolve user guide path: no executable");
    write_text(dir / "resources/user-guide.md", "# Guide\n");
    EXPECT_EQ(read_user_guide(dir.path()).value(), "# Guide\n");
    // The byte 0xFF never occurs in UTF-8.
    write_text(dir / "resources/user-guide.md", "bad \xFF");
    EXPECT_EQ(read_user_guide(dir.path()).error(), "Failed to read user guide: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace ravel::test
