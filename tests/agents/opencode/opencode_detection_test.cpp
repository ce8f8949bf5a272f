/*
 * Checks how the OpenCode executable is found, how its version output is judged, and when it may
 * be used for managed sessions. Scripts in a temporary folder print chosen versions, and an
 * OpenCodeSearch built by the fixture replaces the real PATH, home, login shell and fixed
 * locations. locate_binary picks the path, detect also runs it and fills an OpenCodeStatus, and
 * validate_managed_binary takes a path directly and accepts or rejects it. The expected results
 * rest on 1.17.18 being both the minimum and the highest tested version.
 */
#include "agents/opencode/opencode_detection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/process_probe.h"
#include "json/json.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::agents::acp::opencode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A temporary home and bin folders for shell scripts standing in for the
/// OpenCode CLI; the search sees only what a test puts there.
struct OpenCodeDetectionTest : ::testing::Test {
    ::ravel::test::TempDir dir;

    static fs::path script(fs::path const& path, std::string const& body) {
        fs::create_directories(path.parent_path());
        ::ravel::test::write_text(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    /// A script printing text for "--version" and exiting with code.
    static fs::path version_script(fs::path const& path, std::string const& text, int code = 0) {
        // The text is an argument of printf and not its format, so percent signs and backslashes
        // print unchanged. A single quote in the text would end the shell quoting.
        return script(path, "printf '%s\\n' '" + text + "'\nexit " + std::to_string(code));
    }
    /// The search with nothing but the given PATH, home and login-shell answer.
    OpenCodeSearch search(std::optional<std::string> path = std::nullopt,
                          std::optional<fs::path> login_answer = std::nullopt) const {
        OpenCodeSearch s;
        s.process_path = std::move(path);
        s.home = dir / "home";
        // The answer is captured by value because the lookup is called after this function has
        // returned.
        s.login_shell_lookup = [login_answer](std::string_view) { return login_answer; };
        s.fixed_candidates = {dir / "usr-local-bin/opencode", dir / "homebrew-bin/opencode"};
        return s;
    }
};

TEST_F(OpenCodeDetectionTest, VersionOutputIsParsedAndJudgedAgainstTheOneSupportedRelease) {
    struct Case {
        std::string output;
        int code;
        // version is the trimmed output as a whole, parsed the number found in it: "v1.17" gives
        // 1.17. A failed run or blank output leaves both empty. Text without a usable number
        // counts as UntestedNewer and not as old. A pre-release sorts below its release, so
        // 1.17.18-beta.1 is UnsupportedOld, while 1.17.18+build is UntestedNewer.
        std::optional<std::string> version, parsed;
        SupportLevel support;
    } const cases[] = {
        {"opencode 1.17.18", 0, "opencode 1.17.18", "1.17.18", SupportLevel::Supported},
        {"1.17.19", 0, "1.17.19", "1.17.19", SupportLevel::UntestedNewer},
        {"1.19.5", 0, "1.19.5", "1.19.5", SupportLevel::UntestedNewer},
        {"1.17.17", 0, "1.17.17", "1.17.17", SupportLevel::UnsupportedOld},
        {"1.17.18-beta.1", 0, "1.17.18-beta.1", "1.17.18-beta", SupportLevel::UnsupportedOld},
        {"1.17.18+build", 0, "1.17.18+build", "1.17.18+build", SupportLevel::UntestedNewer},
        {"v1.17", 0, "v1.17", "1.17", SupportLevel::UntestedNewer},
        {"no version here", 0, "no version here", std::nullopt, SupportLevel::UntestedNewer},
        {"   ", 0, std::nullopt, std::nullopt, SupportLevel::UntestedNewer},
        {"opencode 1.17.18", 1, std::nullopt, std::nullopt, SupportLevel::UntestedNewer},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.output + " exit " + std::to_string(c.code));
        // Each case rewrites the same file, so a version remembered from an earlier run would show
        // up as a wrong result.
        auto exe = version_script(dir / "bin/opencode", c.output, c.code);
        OpenCodeStatus status = detect(std::nullopt, search((dir / "bin").string()));
        // An executable that was found counts as installed even if its version run fails, as in
        // the case with exit code 1.
        EXPECT_TRUE(status.installed);
        EXPECT_EQ(status.binary_path, exe.string());
        EXPECT_EQ(status.version, c.version);
        EXPECT_EQ(status.parsed_version, c.parsed);
        EXPECT_EQ(status.support, c.support);
        EXPECT_EQ(status.min_version, "1.17.18");
        EXPECT_EQ(status.tested_max_version, "1.17.18");
    }
}

TEST_F(OpenCodeDetectionTest, SearchTakesTheFirstSourceThatYieldsAPath) {
    fs::path const home = dir / "home";
    struct Case {
        std::string name;
        std::vector<std::string> present;  // files made (relative to dir), in order
        std::optional<std::string> override_rel;
        bool path_set;
        // The path the login shell lookup returns; without a value the lookup finds nothing and
        // the search moves on to the home folders.
        std::optional<std::string> login_answer_rel;
        std::optional<std::string> expected_rel;
    } const cases[] = {
        {"override wins over PATH", {"custom/oc", "bin/opencode"}, "custom/oc", true, std::nullopt, "custom/oc"},
        {"a directory override is accepted", {"bin/opencode"}, "custom", true, std::nullopt, "custom"},
        {"a missing override falls back to PATH", {"bin/opencode"}, "missing/oc", true, std::nullopt, "bin/opencode"},
        {"an empty override falls back to PATH", {"bin/opencode"}, "", true, std::nullopt, "bin/opencode"},
        {"PATH before the login shell", {"bin/opencode", "shell/opencode"}, std::nullopt, true, "shell/opencode",
         "bin/opencode"},
        {"login shell before the home folders", {"shell/opencode", "home/.local/bin/opencode"}, std::nullopt, false,
         "shell/opencode", "shell/opencode"},
        {"~/.local/bin before ~/.npm-global/bin",
         {"home/.local/bin/opencode", "home/.npm-global/bin/opencode"}, std::nullopt, true, std::nullopt,
         "home/.local/bin/opencode"},
        {"~/.npm-global/bin before nvm", {"home/.npm-global/bin/opencode", "home/.nvm/versions/node/v20.1.0/bin/opencode"},
         std::nullopt, true, std::nullopt, "home/.npm-global/bin/opencode"},
        {"an nvm installation", {"home/.nvm/versions/node/v20.1.0/bin/opencode"}, std::nullopt, true, std::nullopt,
         "home/.nvm/versions/node/v20.1.0/bin/opencode"},
        {"fixed candidates last, in order", {"homebrew-bin/opencode", "usr-local-bin/opencode"}, std::nullopt, true,
         std::nullopt, "usr-local-bin/opencode"},
        {"nothing anywhere", {}, std::nullopt, true, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Files of an earlier case could win the search in a later one, so each case starts from
        // an empty tree. The custom folder is made again for the directory override.
        fs::remove_all(dir.path());
        fs::create_directories(dir / "custom");
        fs::create_directories(home);
        for (auto const& rel : c.present) version_script(dir / rel, "opencode 1.17.18");
        std::optional<std::string> override_path;
        // The empty override is passed on as an empty string. Joined to dir it would name the
        // temporary folder itself, which exists and would be accepted.
        if (c.override_rel) override_path = c.override_rel->empty() ? "" : (dir / *c.override_rel).string();
        std::optional<fs::path> login;
        if (c.login_answer_rel) login = dir / *c.login_answer_rel;
        ::ravel::test::WarningCapture warnings;
        std::optional<std::string> const path = c.path_set ? std::optional((dir / "bin").string()) : std::nullopt;
        auto found = locate_binary(override_path, search(path, login));
        std::optional<fs::path> expected;
        if (c.expected_rel) expected = dir / *c.expected_rel;
        EXPECT_EQ(found, expected);
        // Only an override that does not exist is reported, once.
        bool const missing_override = override_path && !fs::exists(*override_path);
        // fs::exists is false for an empty path, so the empty override expects the warning too,
        // with nothing between the quotes around the path.
        EXPECT_EQ(warnings.text(), missing_override ? "[opencode] binary_override '" + *override_path +
                                                          "' does not exist — falling back to PATH discovery\n"
                                                    : std::string());
    }
}

TEST_F(OpenCodeDetectionTest, PathSearchNeedsAnExecutableRegularFile) {
    fs::create_directories(dir / "first/opencode");  // a directory of that name
    ::ravel::test::write_text(dir / "second/opencode", "not executable");
    auto exe = version_script(dir / "third/opencode", "1.17.18");
    // The two colons in a row make an empty PATH entry, which must not stop the search before it
    // reaches third.
    auto found = locate_binary(std::nullopt, search("first::second:" + (dir / "third").string()));
    EXPECT_EQ(found, exe);
}

TEST_F(OpenCodeDetectionTest, ADirectoryOverrideIsInstalledWithoutAVersion) {
    fs::create_directories(dir / "custom");
    // An override only has to exist to be taken, but a directory cannot be run, so there is no
    // version and support falls back to UntestedNewer.
    OpenCodeStatus status = detect((dir / "custom").string(), search());
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.binary_path, (dir / "custom").string());
    EXPECT_EQ(status.version, std::nullopt);
    EXPECT_EQ(status.support, SupportLevel::UntestedNewer);
}

TEST_F(OpenCodeDetectionTest, StatusJsonHasTheSnakeCaseKeysInOrder) {
    Json const missing = opencode_status_to_json(detect(std::nullopt, search()));
    // Comparing the dumped text, not the parsed values, is what makes the key order count. Absent
    // values have to appear as null and not be left out.
    EXPECT_EQ(dump_json(missing),
              R"({"installed":false,"version":null,"parsed_version":null,"binary_path":null,)"
              R"("support":"not_installed","min_version":"1.17.18","tested_max_version":"1.17.18"})");
    auto exe = version_script(dir / "bin/opencode", "opencode 1.17.19");
    Json const found = opencode_status_to_json(detect(std::nullopt, search((dir / "bin").string())));
    EXPECT_EQ(dump_json(found), R"({"installed":true,"version":"opencode 1.17.19","parsed_version":"1.17.19",)"
                                R"("binary_path":")" + exe.string() + R"(","support":"untested_newer",)"
                                R"("min_version":"1.17.18","tested_max_version":"1.17.18"})");
}

// Stricter than detect: 1.17.19 is merely untested there but refused here. A version that was read
// but does not match is named in the error. A non-zero exit or empty output gives the "could not
// verify" error instead, even when the text printed was 1.17.18.
TEST_F(OpenCodeDetectionTest, ManagedSessionsNeedExactlyTheVerifiedRelease) {
    struct Case {
        std::string output;
        int code;
        std::optional<std::string> error;  // "{}" stands for the executable's path
    } const cases[] = {
        {"opencode 1.17.18", 0, std::nullopt},
        {"1.17.19", 0, "managed OpenCode sessions require the verified 1.17.18 release; detected 1.17.19 (UntestedNewer)"},
        {"1.19.5", 0, "managed OpenCode sessions require the verified 1.17.18 release; detected 1.19.5 (UntestedNewer)"},
        {"1.16.0", 0, "managed OpenCode sessions require the verified 1.17.18 release; detected 1.16.0 (UnsupportedOld)"},
        {"garbage", 0,
         "managed OpenCode sessions require the verified 1.17.18 release; detected an unparseable version (UntestedNewer)"},
        {"1.17.18", 3, "managed OpenCode sessions could not verify `{} --version`"},
        {"", 0, "managed OpenCode sessions could not verify `{} --version`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.output);
        auto exe = version_script(dir / "bin/opencode", c.output, c.code);
        auto verdict = validate_managed_binary(exe.string());
        if (!c.error) {
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on a verdict that holds a value.
            EXPECT_TRUE(verdict.has_value()) << verdict.error();
            continue;
        }
        ASSERT_FALSE(verdict.has_value());
        std::string expected = *c.error;
        if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, exe.string());
        EXPECT_EQ(verdict.error(), expected);
    }
}

TEST_F(OpenCodeDetectionTest, AHangingVersionRunIsEndedWithItsWholeGroup) {
    // The CLI leaves a helper behind and never answers.
    script(dir / "bin/opencode", "sleep 60 &\necho $! > '" + (dir / "helper.pid").string() + "'\nwait");
    OpenCodeSearch s = search((dir / "bin").string());
    // Long enough for the script to write the helper's pid, and far below the 60 seconds its wait
    // would last.
    s.version_limit = 300ms;
    auto const start = std::chrono::steady_clock::now();
    OpenCodeStatus status = detect(std::nullopt, s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.version, std::nullopt);
    EXPECT_EQ(status.support, SupportLevel::UntestedNewer);
    pid_t helper = 0;
    std::ifstream(dir / "helper.pid") >> helper;
    // A missing or empty pid file leaves helper at 0, and the test stops here before 0 is taken
    // for a process id.
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(::ravel::test::eventually_gone(helper)) << "the helper " << helper << " outlived the version run";
}

}  // namespace
}  // namespace ravel::agents::acp::opencode
