#include "agents/grok/grok_detection.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "json/json.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::agents::acp::grok {
namespace {

namespace fs = std::filesystem;

/// A temporary home, bin folders and shell scripts standing in for the Grok
/// CLI; the resolution sees only the inputs a test names.
struct GrokDetectionTest : ::testing::Test {
    ::ravel::test::TempDir dir;
    fs::path home = dir / "home";

    void SetUp() override { fs::create_directories(home); }

    static fs::path script(fs::path const& path, std::string const& body) {
        fs::create_directories(path.parent_path());
        ::ravel::test::write_text(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    /// A CLI that answers "version --json" with report and exits with code.
    static fs::path grok_script(fs::path const& path, std::string const& report = R"({"currentVersion":"1.0.3"})",
                                int code = 0) {
        return script(path, "[ \"$1 $2\" = 'version --json' ] || exit 9\ncat <<'JSON'\n" + report + "\nJSON\nexit " +
                                std::to_string(code));
    }
    GrokDiscoveryInputs inputs() const {
        GrokDiscoveryInputs in;
        in.home = home;
        in.process_path = (dir / "path-bin").string();
        in.login_shell_path = (dir / "shell-bin").string();
        return in;
    }
};

TEST_F(GrokDetectionTest, ResolutionRecordsEveryPlaceItTriedAndWhereItFoundTheCli) {
    std::string const d = dir.path().string();
    std::string const h = home.string();
    struct Case {
        std::string name;
        std::vector<std::string> present;  // scripts made, relative to dir
        std::optional<std::string> override_rel;
        std::optional<std::string> grok_bin_dir_rel;
        bool home_known;
        std::optional<std::string> found_rel;
        std::optional<GrokBinarySource> source;
        std::vector<std::string> details;
    } const cases[] = {
        {"nothing anywhere", {}, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt,
         {"process PATH: grok", "default install: " + h + "/.grok/bin/grok", "local bin: " + h + "/.local/bin/grok",
          "refreshed login-shell PATH: grok"}},
        {"override", {"custom/grok"}, "custom/grok", "gbd", true, "custom/grok", GrokBinarySource::BinaryOverride,
         {"binary override: " + d + "/custom/grok"}},
        {"a directory override is passed over", {"gbd/grok"}, "custom", "gbd", true, "gbd/grok",
         GrokBinarySource::GrokBinDir, {"binary override: " + d + "/custom", "GROK_BIN_DIR: " + d + "/gbd/grok"}},
        {"an empty override still counts", {"path-bin/grok"}, "", std::nullopt, true, "path-bin/grok",
         GrokBinarySource::ProcessPath, {"binary override: ", "process PATH: grok"}},
        {"an empty GROK_BIN_DIR adds no line", {"home/.grok/bin/grok"}, std::nullopt, "", true, "home/.grok/bin/grok",
         GrokBinarySource::DefaultInstall, {"process PATH: grok", "default install: " + h + "/.grok/bin/grok"}},
        {"process PATH before the default install", {"path-bin/grok", "home/.grok/bin/grok"}, std::nullopt,
         std::nullopt, true, "path-bin/grok", GrokBinarySource::ProcessPath, {"process PATH: grok"}},
        {"local bin", {"home/.local/bin/grok"}, std::nullopt, std::nullopt, true, "home/.local/bin/grok",
         GrokBinarySource::LocalBin,
         {"process PATH: grok", "default install: " + h + "/.grok/bin/grok", "local bin: " + h + "/.local/bin/grok"}},
        {"login-shell PATH without a home", {"shell-bin/grok", "home/.grok/bin/grok"}, std::nullopt, std::nullopt,
         false, "shell-bin/grok", GrokBinarySource::RefreshedPath,
         {"process PATH: grok", "default install: user profile unavailable", "refreshed login-shell PATH: grok"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path());
        fs::create_directories(dir / "custom");
        fs::create_directories(home);
        for (auto const& rel : c.present) grok_script(dir / rel);
        GrokDiscoveryInputs in = inputs();
        if (c.override_rel) in.override_path = c.override_rel->empty() ? "" : (dir / *c.override_rel).string();
        if (c.grok_bin_dir_rel) in.grok_bin_dir = c.grok_bin_dir_rel->empty() ? "" : (dir / *c.grok_bin_dir_rel).string();
        if (!c.home_known) in.home.reset();
        ::ravel::test::WarningCapture warnings;
        GrokResolution r = resolve_binary(in);
        std::optional<fs::path> expected;
        if (c.found_rel) expected = dir / *c.found_rel;
        EXPECT_EQ(r.path, expected);
        EXPECT_EQ(r.source, c.source);
        EXPECT_EQ(r.details, c.details);
        // Only an override that is not a regular file is reported, once.
        bool const rejected_override = in.override_path && r.source != GrokBinarySource::BinaryOverride;
        EXPECT_EQ(warnings.text(), rejected_override ? "[grok] binary_override '" + *in.override_path +
                                                           "' is not a file — falling back to discovery\n"
                                                     : std::string());
    }
}

TEST_F(GrokDetectionTest, PathSearchPassesOverRelativeAndEmptyEntries) {
    fs::create_directories(dir / "path-bin/grok");  // a directory of that name is no hit
    grok_script(dir / "rel/bin/grok");
    auto exe = grok_script(dir / "abs/bin/grok");
    GrokDiscoveryInputs in = inputs();
    // A relative entry names a folder wherever a lookup happens, a project's
    // among them; this one names a folder holding grok from here.
    fs::path const relative = fs::relative(dir / "rel/bin", fs::current_path());
    in.process_path = (dir / "path-bin").string() + "::" + relative.string() + ":" + (dir / "abs/bin").string();
    GrokResolution r = resolve_binary(in);
    EXPECT_EQ(r.path, exe);
    EXPECT_EQ(r.source, GrokBinarySource::ProcessPath);
}

TEST_F(GrokDetectionTest, VersionComesFromTheJsonReport) {
    struct Case {
        std::string report;
        int code;
        std::optional<std::string> version, parsed;
        SupportLevel support;
    } const cases[] = {
        {R"({"currentVersion":"  1.0.3  "})", 0, "1.0.3", "1.0.3", SupportLevel::Supported},
        {R"({"currentVersion":"1.0.0","latestVersion":"1.0.4"})", 0, "1.0.0", "1.0.0", SupportLevel::Supported},
        {R"({"currentVersion":"1.0.4"})", 0, "1.0.4", "1.0.4", SupportLevel::UntestedNewer},
        {R"({"currentVersion":"0.9.9"})", 0, "0.9.9", "0.9.9", SupportLevel::UnsupportedOld},
        {R"j({"currentVersion":"1.0.3 (build 7)"})j", 0, "1.0.3 (build 7)", "1.0.3", SupportLevel::Supported},
        {R"({"currentVersion":"grok 1.0.3"})", 0, "grok 1.0.3", std::nullopt, SupportLevel::UntestedNewer},
        {R"({"currentVersion":"   "})", 0, std::nullopt, std::nullopt, SupportLevel::UntestedNewer},
        {R"({"currentVersion":103})", 0, std::nullopt, std::nullopt, SupportLevel::UntestedNewer},
        {R"(["1.0.3"])", 0, std::nullopt, std::nullopt, SupportLevel::UntestedNewer},
        {"grok 1.0.3", 0, std::nullopt, std::nullopt, SupportLevel::UntestedNewer},
        {R"({"currentVersion":"1.0.3"} {"currentVersion":"1.0.3"})", 0, std::nullopt, std::nullopt,
         SupportLevel::UntestedNewer},
        {R"({"currentVersion":"1.0.3"})", 1, std::nullopt, std::nullopt, SupportLevel::UntestedNewer},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.report + " exit " + std::to_string(c.code));
        auto exe = grok_script(dir / "path-bin/grok", c.report, c.code);
        GrokStatus status = detect(inputs());
        EXPECT_TRUE(status.installed);
        EXPECT_EQ(status.binary_path, exe.string());
        EXPECT_EQ(status.version, c.version);
        EXPECT_EQ(status.parsed_version, c.parsed);
        EXPECT_EQ(status.support, c.support);
        EXPECT_EQ(status.authenticated, false);
    }
}

TEST_F(GrokDetectionTest, SignInIsReadFromTheUsersAuthFile) {
    struct Case {
        std::string name;
        std::optional<std::string> auth;  // none: no file
        bool signed_in;
    } const cases[] = {
        {"no file", std::nullopt, false},
        {"a refresh token", R"({"a":{"refresh_token":"rt"}})", true},
        {"a key without refresh token", R"({"a":{"key":"xai-1"}})", true},
        {"blank token, then a key", R"({"a":{"refresh_token":"   "},"b":{"key":"xai-1"}})", true},
        {"a non-text token hides the key", R"({"a":{"refresh_token":5,"key":"xai-1"}})", false},
        {"a blank key", R"({"a":{"key":" "}})", false},
        {"entries that are no objects", R"({"a":"rt","b":["x"]})", false},
        {"top-level array", R"([{"refresh_token":"rt"}])", false},
        {"invalid JSON", "{", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / ".grok");
        if (c.auth) ::ravel::test::write_text(home / ".grok/auth.json", *c.auth);
        EXPECT_EQ(grok_signed_in(home), c.signed_in);
    }
    EXPECT_FALSE(grok_signed_in(std::nullopt));
}

TEST_F(GrokDetectionTest, StatusJsonHasTheCamelCaseKeysInOrder) {
    Json const missing = grok_status_to_json(detect(inputs()));
    std::string const h = home.string();
    EXPECT_EQ(dump_json(missing),
              R"({"installed":false,"version":null,"parsedVersion":null,"binaryPath":null,"binarySource":null,)"
              R"("discoveryDetails":["process PATH: grok","default install: )" + h +
                  R"(/.grok/bin/grok","local bin: )" + h +
                  R"(/.local/bin/grok","refreshed login-shell PATH: grok"],"support":"not_installed",)"
                  R"("authenticated":null,"minVersion":"1.0.0","testedMaxVersion":"1.0.3"})");

    auto exe = grok_script(home / ".grok/bin/grok");
    ::ravel::test::write_text(home / ".grok/auth.json", R"({"x":{"refresh_token":"rt"}})");
    Json const found = grok_status_to_json(detect(inputs()));
    EXPECT_EQ(dump_json(found),
              R"({"installed":true,"version":"1.0.3","parsedVersion":"1.0.3","binaryPath":")" + exe.string() +
                  R"(","binarySource":"default_install","discoveryDetails":["process PATH: grok","default install: )" +
                  exe.string() + R"("],"support":"supported","authenticated":true,"minVersion":"1.0.0",)"
                                 R"("testedMaxVersion":"1.0.3"})");
}

TEST_F(GrokDetectionTest, GatheredInputsTreatAnEmptyGrokBinDirAsUnset) {
    char const* saved = std::getenv("GROK_BIN_DIR");
    std::optional<std::string> const before = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("GROK_BIN_DIR", "", 1);
    auto empty = GrokDiscoveryInputs::gather(std::nullopt);
    ::setenv("GROK_BIN_DIR", (dir / "gbd").c_str(), 1);
    auto set = GrokDiscoveryInputs::gather("over");
    if (before)
        ::setenv("GROK_BIN_DIR", before->c_str(), 1);
    else
        ::unsetenv("GROK_BIN_DIR");
    EXPECT_EQ(empty.grok_bin_dir, std::nullopt);
    EXPECT_EQ(set.grok_bin_dir, (dir / "gbd").string());
    EXPECT_EQ(set.override_path, "over");
    EXPECT_EQ(set.executable_name, "grok");
    EXPECT_FALSE(set.login_shell_path.empty());
}

}  // namespace
}  // namespace ravel::agents::acp::grok
