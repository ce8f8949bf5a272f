// The real OpenCode CLI (the pinned npm version) found by the OpenCode
// detection through PATH and judged against the one supported release: the
// pinned release is newer than that, so ordinary sessions may run it and
// managed sessions refuse it; check_opencode_status of the headless
// application says the same.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agents/opencode/opencode_detection.h"
#include "fake_cli/fake_cli_support.h"
#include "json/json.h"
#include "support/harness.h"
#include "support/real_opencode_cli.h"
#include "support/temp_dir.h"

namespace ravel::agents::acp::opencode {
namespace {

TEST(OpenCodeRealCli, DetectionFindsThePinnedReleaseOnPathAndJudgesItUntestedNewer) {
    // The lookup runs before HOME is replaced below, because the cache folder it searches follows
    // HOME.
    auto const lookup = ::ravel::test::find_real_opencode_cli();
    auto const cli = RAVEL_REQUIRE_REAL_OPENCODE_CLI(lookup);

    ::ravel::test::TempDir home;
    ::ravel::test::ScopedEnv env;
    char const* path = std::getenv("PATH");
    // The CLI's own folder goes first, so it wins over any other `opencode` on the machine. The
    // fallback covers an unset PATH, where getenv gives null and must not be appended to a string.
    // HOME and the XDG folders point into the temporary home, which keeps the user's own OpenCode
    // configuration out of the result.
    env.set("PATH", cli.binary.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"))
        .set("HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home / ".config").string())
        .set("XDG_DATA_HOME", (home / ".local/share").string())
        .set("XDG_STATE_HOME", (home / ".local/state").string())
        .set("XDG_CACHE_HOME", (home / ".cache").string())
        .set("OPENCODE_DISABLE_AUTOUPDATE", "1")
        .set("OPENCODE_DISABLE_MODELS_FETCH", "1");

    // No override is given, so the path checked below can only match if the PATH search picked
    // this binary.
    OpenCodeStatus const status = detect(std::nullopt);
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.binary_path, cli.binary.string());
    EXPECT_EQ(status.version, cli.version);
    EXPECT_EQ(status.parsed_version, cli.version);
    EXPECT_EQ(status.support, SupportLevel::UntestedNewer);
    EXPECT_EQ(opencode_status_to_json(status)["support"], "untested_newer");
    EXPECT_EQ(probe_parsed_version(std::nullopt), cli.version);

    // The gate takes a path and does its own detection. A refusal is the error branch of the
    // result, so the absence of a value is asserted before error() is read.
    auto const managed = validate_managed_binary(cli.binary.string());
    ASSERT_FALSE(managed.has_value());
    EXPECT_EQ(managed.error(), "managed OpenCode sessions require the verified 1.17.18 release; detected " +
                                   cli.version + " (UntestedNewer)");
}

TEST(OpenCodeRealCli, StatusCommandReportsThePinnedReleaseAsUntestedNewer) {
    auto const lookup = ::ravel::test::find_real_opencode_cli();
    auto const cli = RAVEL_REQUIRE_REAL_OPENCODE_CLI(lookup);

    ::ravel::test::TempDir dir;
    char const* path = std::getenv("PATH");
    ::ravel::test::Harness h({.data_dir = dir / "data",
                              .home = dir / "home",
                              .env = {{"PATH", cli.binary.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")},
                                      {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                                      {"OPENCODE_DISABLE_MODELS_FETCH", "1"}}});
    auto const answer = h.call("check_opencode_status");
    ASSERT_TRUE(answer.contains("ok")) << dump_json(answer);
    // The whole answer is compared as text, so a renamed, added or reordered field fails here too.
    // Minimum and tested maximum are both 1.17.18, which leaves no range between them: a higher
    // version is already "untested_newer".
    EXPECT_EQ(dump_json(answer["ok"]), R"({"installed":true,"version":")" + cli.version + R"(","parsed_version":")" +
                                           cli.version + R"(","binary_path":")" + cli.binary.string() +
                                           R"(","support":"untested_newer","min_version":"1.17.18",)"
                                           R"("tested_max_version":"1.17.18"})");
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::agents::acp::opencode
