// check_opencode_status and check_grok_status through the headless
// application: the override comes from the settings file, read afresh on
// every call, and Grok Build is found through GROK_BIN_DIR; both CLIs are
// shell scripts standing in for the real ones.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Nothing exists on disk until a helper writes it. `home` is built from `dir`, so `dir` has to
// stay declared above it.
struct AgentCliStatusTest : ::testing::Test {
    TempDir dir;
    fs::path home = dir / "home";

    // Creates the parent directories first, then sets the owner's execute bit, without which the
    // application could not start the script. The path comes back so that a test can use it as the
    // expected binary path.
    static fs::path script(fs::path const& path, std::string const& body) {
        fs::create_directories(path.parent_path());
        write_text(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    // Answers only when called exactly as `version --json` and exits with 9 otherwise, so a status
    // check that passes other arguments gets no version.
    static fs::path grok(fs::path const& path, std::string const& version) {
        return script(path, "[ \"$1 $2\" = 'version --json' ] || exit 9\necho '{\"currentVersion\":\"" + version + "\"}'");
    }
    void write_settings(Json const& settings) { write_text(dir / "data/settings.json", dump_json(settings)); }
};

TEST_F(AgentCliStatusTest, OpenCodeStatusFollowsTheSettingsOverride) {
    // The script ignores its arguments and prints one fixed line. The answer keeps that line whole
    // as `version` and takes `1.17.18` out of it as `parsed_version`.
    auto const opencode = script(dir / "tools/opencode", "echo 'opencode 1.17.18'");
    fs::create_directories(dir / "data");
    write_settings(Json{{"opencode", {{"binaryOverride", opencode.string()}}}});
    Harness h({.data_dir = dir / "data", .home = home});
    auto answer = h.call("check_opencode_status");
    ASSERT_TRUE(answer.contains("ok")) << dump_json(answer);
    // Compared as text, so key order and any extra key count too. The minimum and the highest
    // tested version are both 1.17.18, which makes this version sit on both bounds and still be
    // "supported".
    EXPECT_EQ(dump_json(answer["ok"]),
              R"({"installed":true,"version":"opencode 1.17.18","parsed_version":"1.17.18","binary_path":")" +
                  opencode.string() + R"(","support":"supported","min_version":"1.17.18","tested_max_version":"1.17.18"})");

    // A directory is accepted as the override but cannot tell its version.
    write_settings(Json{{"opencode", {{"binaryOverride", (dir / "tools").string()}}}});
    // The same application is still running, so the new path can only come from reading the file
    // again.
    answer = h.call("check_opencode_status");
    ASSERT_TRUE(answer.contains("ok")) << dump_json(answer);
    EXPECT_EQ(answer["ok"]["binary_path"], (dir / "tools").string());
    EXPECT_EQ(answer["ok"]["version"], nullptr);
    // With no version to compare, the support level is "untested_newer" rather than an error.
    EXPECT_EQ(answer["ok"]["support"], "untested_newer");
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(AgentCliStatusTest, GrokStatusFindsTheCliThroughGrokBinDirOrTheOverride) {
    auto const from_dir = grok(dir / "grok-bin/grok", "1.0.4");
    auto const installed = grok(home / ".grok/bin/grok", "1.0.2");
    write_text(home / ".grok/auth.json", R"({"xai":{"key":"xai-test"}})");
    fs::create_directories(dir / "data");
    Harness h({.data_dir = dir / "data", .home = home, .env = {{"GROK_BIN_DIR", (dir / "grok-bin").string()}}});

    auto answer = h.call("check_grok_status");
    ASSERT_TRUE(answer.contains("ok")) << dump_json(answer);
    // A reference into `answer`, valid until `answer` is assigned again for the second call below.
    Json const& first = answer["ok"];
    EXPECT_EQ(first["installed"], true);
    // No settings file exists yet and a second CLI lies under the home directory, so this also
    // checks that GROK_BIN_DIR wins over `.grok/bin`.
    EXPECT_EQ(first["binaryPath"], from_dir.string());
    EXPECT_EQ(first["binarySource"], "grok_bin_dir");
    EXPECT_EQ(first["discoveryDetails"], Json::array({"GROK_BIN_DIR: " + from_dir.string()}));
    EXPECT_EQ(first["version"], "1.0.4");
    EXPECT_EQ(first["support"], "untested_newer");
    EXPECT_EQ(first["authenticated"], true);

    // GROK_BIN_DIR is still set for the running application, so the override has to take
    // precedence over it.
    write_settings(Json{{"grok", {{"binaryOverride", installed.string()}}}});
    answer = h.call("check_grok_status");
    ASSERT_TRUE(answer.contains("ok")) << dump_json(answer);
    EXPECT_EQ(answer["ok"]["binarySource"], "binary_override");
    EXPECT_EQ(answer["ok"]["parsedVersion"], "1.0.2");
    EXPECT_EQ(answer["ok"]["support"], "supported");
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
