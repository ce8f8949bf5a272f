/*
 * Calls the diagnostic log, user guide and project snapshot commands on a headless application and
 * checks the files they write or the text they answer. Home and data folders lie in a temporary
 * directory, so the logs can be read, removed and blocked there without touching the user's own.
 */
#include <gtest/gtest.h>

#include "core/app_info.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

struct ShellUtilityCommandsTest : ::testing::Test {
    TempDir dir;
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
    std::filesystem::path log_dir() { return dir / "home/.local/state" / std::string(kAppIdentifier) / "logs"; }
};

TEST_F(ShellUtilityCommandsTest, DiagnosticLinesGoToTheirCategoryFile) {
    Harness h(options());
    // The slash becomes an underscore, so a category cannot name a subfolder. CR and LF each turn
    // into one space, so "a\r\nb" is logged as "a  b" with two spaces and the entry stays on one
    // line.
    EXPECT_TRUE(h.call("append_diagnostic_log", {{"category", "front/end"}, {"line", "a\r\nb"}})["ok"].is_null());
    // An empty category goes to default.log.
    EXPECT_TRUE(h.call("append_diagnostic_log", {{"category", ""}, {"line", "x"}})["ok"].is_null());
    EXPECT_EQ(h.call("append_diagnostic_log", {{"category", "c"}})["err"],
              "invalid args `line` for command `append_diagnostic_log`: command append_diagnostic_log missing "
              "required key line");
    std::string front = read_text(log_dir() / "front_end.log");
    // Only the end is compared, which leaves open what the entry puts before its text.
    EXPECT_TRUE(front.ends_with(" a  b\n")) << front;
    EXPECT_EQ(std::count(front.begin(), front.end(), '\n'), 1);
    EXPECT_TRUE(read_text(log_dir() / "default.log").ends_with(" x\n"));

    // The first application has to be gone before its log folder is removed and replaced.
    h.close_and_wait();

    // A log folder that cannot be made is reported.
    std::filesystem::remove_all(log_dir());
    write_text(log_dir(), "a file where the folder belongs");
    Harness blocked(options());
    EXPECT_EQ(blocked.call("append_diagnostic_log", {{"category", "wake"}, {"line", "x"}})["err"],
              "create_dir_all(" + log_dir().string() + "): Not a directory (os error 20)");
}

TEST_F(ShellUtilityCommandsTest, TheUserGuideShipsWithTheApplication) {
    Harness h(options());
    auto guide = h.call("read_user_guide");
    // Stops the test here on an error reply, since reading the missing text as a string would
    // throw.
    ASSERT_TRUE(guide.contains("ok")) << guide.dump();
    EXPECT_TRUE(guide["ok"].get<std::string>().starts_with("# Ravelthorn user guide"));
}

TEST_F(ShellUtilityCommandsTest, ProjectSnapshotIsAnsweredAsJsonText) {
    Harness h(options());
    write_text(dir / "proj/src/app/page.tsx", "export default 1\n");
    write_text(dir / "proj/package.json", R"({"devDependencies":{"vite":"5"}})");
    auto reply = h.call("gather_project_snapshot", {{"projectPath", (dir / "proj").string()}});
    ASSERT_TRUE(reply["ok"].is_string()) << reply.dump();
    // The result is a string that itself holds JSON, so it needs a second parse.
    auto snap = Json::parse(reply["ok"].get<std::string>());
    // Development dependencies are listed by name with a "(dev) " prefix and without their
    // version.
    EXPECT_EQ(snap["packageJsonDeps"], Json::array({"(dev) vite"}));
    EXPECT_EQ(snap["routeList"], Json::array({"src/app/page.tsx"}));
    // The newline that ends the file is not part of the content.
    EXPECT_EQ(snap["fileContents"][0]["content"], "export default 1");
    EXPECT_EQ(h.call("gather_project_snapshot", {{"projectPath", 3}})["err"],
              "invalid args `projectPath` for command `gather_project_snapshot`: invalid type: integer `3`, expected "
              "a string");
}

}  // namespace
}  // namespace ravel::test
