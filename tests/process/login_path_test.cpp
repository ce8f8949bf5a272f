/*
 * Checks how directories are gathered into a search path, how version strings are ordered, and
 * what the user's login shell reports. The first tests pass a vector through the append helpers
 * over a temporary tree, so they depend on no environment. The fixture tests change HOME and PATH
 * of the whole process, which the login shell inherits, so both must be set before
 * refresh_login_shell_path runs. The semantic version test pins the precedence that the order of
 * versioned bin directories also shows.
 */
#include "process/login_path.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "process/semver.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Eight candidates leave one entry. A colon separates PATH entries, so a directory with one in its
// name could not be listed intact. The spellings bin/, ./bin and bin name the same directory, and
// the first one added stands for them all.
TEST(LoginPath, AppendPathDirKeepsOnlyNewExistingAbsoluteDirectories) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "with:colon");
    write_text(dir / "file", "x");
    std::vector<fs::path> dirs;
    for (fs::path const& p : {dir / "bin", fs::path("relative/bin"), dir / "missing", dir / "file",
                              dir / "with:colon", dir / "bin/", dir / "./bin", dir / "bin"})
        append_path_dir(dirs, p);
    EXPECT_EQ(dirs, std::vector<fs::path>{dir / "bin"});
}

// Highest version first: a build suffix ranks above the plain release and a prerelease below it,
// with numeric parts compared as numbers, so rc.10 precedes rc.1. Names that are no version after
// one leading v, such as vv9.0.0 and v01.2.3, follow in descending text order.
TEST(LoginPath, ChildBinDirsComeInSemanticVersionOrder) {
    TempDir dir;
    for (char const* name : {"v18.19.0", "v20.11.1", "v20.11.1-rc.1", "system", "default", "v20.11.1-rc.10",
                             "v20.11.1-beta", "vv9.0.0", "v01.2.3", "v20.11.1+build.2", "v20.11.1+build.10"})
        fs::create_directories(dir / name / "bin");
    fs::create_directories(dir / "v21.0.0");  // no bin directory: offered but dropped
    std::vector<fs::path> dirs;
    append_child_bin_dirs(dirs, dir.path(), "bin");
    std::vector<std::string> names;
    for (auto const& d : dirs) names.push_back(d.parent_path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{"v20.11.1+build.10", "v20.11.1+build.2", "v20.11.1", "v20.11.1-rc.10",
                                               "v20.11.1-rc.1", "v20.11.1-beta", "v18.19.0", "vv9.0.0", "v01.2.3",
                                               "system", "default"}));
    std::vector<fs::path> none;
    // A parent directory that does not exist adds nothing and is no error.
    append_child_bin_dirs(none, dir / "absent", "bin");
    EXPECT_TRUE(none.empty());
}

TEST(SemVer, ParsesStrictlyAndOrdersByPrecedence) {
    // A leading zero is refused in the core numbers and in a numeric prerelease part, but build
    // metadata may carry one, as 1.0.0+001 below shows.
    for (char const* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", " 1.2.3",
                            "1.2.3 ", "1.2.x", "v1.2.3", "1.2.3-é"})
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
    // Ascending precedence (SemVer 2.0.0 example), then build metadata.
    char const* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.0+001",  "1.0.0+2",
                             "1.0.0+build.1-x", "2.0.0",         "2.1.0",            "2.1.1"};
    // Each neighbouring pair is compared both ways round, so a comparison that ignored the order
    // of its arguments would fail.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
        auto a = SemVer::parse(ordered[i]), b = SemVer::parse(ordered[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(compare_semver(*a, *b), 0);
        EXPECT_GT(compare_semver(*b, *a), 0);
    }
    EXPECT_EQ(compare_semver(*SemVer::parse("1.2.3-x.7+b"), *SemVer::parse("1.2.3-x.7+b")), 0);
}

struct LoginShellTest : ::testing::Test {
    TempDir dir;
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // A home without profiles keeps the login shell quick.
    void SetUp() override {
        fs::create_directories(dir / "home");
        ::setenv("HOME", (dir / "home").c_str(), 1);
    }
    // PATH is restored here too, because the test bodies replace it although SetUp changes only
    // HOME.
    void TearDown() override {
        ::setenv("HOME", saved_home.c_str(), 1);
        ::setenv("PATH", saved_path.c_str(), 1);
    }
};

TEST_F(LoginShellTest, MergesShellProcessStandardAndUserDirectories) {
    auto home = dir / "home";
    for (char const* rel : {".cargo/bin", ".nvm/versions/node/v20.1.0/bin", ".nvm/versions/node/v18.2.0/bin",
                            "mine", "later"})
        fs::create_directories(home / rel);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", ((home / "mine").string() + ":relative:" + (home / "mine").string() + ":/usr/bin").c_str(), 1);
    std::string path = refresh_login_shell_path();
    EXPECT_EQ(login_shell_path(), path);

    std::vector<std::string> entries;
    // Running while pos equals the size keeps an empty piece after a trailing colon, which the
    // absolute path check at the end then rejects. For "a:b" the pieces start at 0 and 2, and pos
    // ends at 4.
    for (std::size_t pos = 0; pos <= path.size();) {
        std::size_t colon = std::min(path.find(':', pos), path.size());
        entries.push_back(path.substr(pos, colon - pos));
        pos = colon + 1;
    }
    // An entry that is absent gets the index n, one past the last.
    auto index = [&](std::string const& e) {
        return std::find(entries.begin(), entries.end(), e) - entries.begin();
    };
    std::size_t const n = entries.size();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "/usr/bin"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), (home / "mine").string()), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "relative"), 0);
    // Presence is asserted first, since an absent entry's index n would satisfy a "comes before"
    // check as its right-hand side.
    ASSERT_LT(index((home / "mine").string()), n);
    ASSERT_LT(index((home / ".cargo/bin").string()), n);
    EXPECT_LT(index((home / "mine").string()), index((home / ".cargo/bin").string()));
    EXPECT_LT(index((home / ".cargo/bin").string()), index((home / ".nvm/versions/node/v20.1.0/bin").string()));
    EXPECT_LT(index((home / ".nvm/versions/node/v20.1.0/bin").string()),
              index((home / ".nvm/versions/node/v18.2.0/bin").string()));
    // The directory exists under the home, but neither PATH nor a profile names it, so it must be
    // absent.
    EXPECT_EQ(index((home / "later").string()), n);
    for (auto const& e : entries) EXPECT_TRUE(fs::path(e).is_absolute()) << e;
}

TEST_F(LoginShellTest, TheLoginShellsProfileContributesFirst) {
    std::string const shell = fs::path(user_login_shell()).filename();
    if (shell != "bash" && shell != "sh" && shell != "dash" && shell != "zsh")
        GTEST_SKIP() << "no profile file known for " << shell;
    auto home = dir / "home";
    for (char const* rel : {"glued", "fromprofile", "mine"}) fs::create_directories(home / rel);
    // A profile that also greets on standard output: the greeting and the
    // first directory form one piece, which is no directory and drops out.
    std::string const profile =
        "echo hello from the profile\nPATH=\"$HOME/glued:$HOME/fromprofile:$PATH\"; export PATH\n";
    // Login shells differ in the file they read: bash prefers .bash_profile to .profile, and zsh
    // reads .zprofile.
    for (char const* name : {".profile", ".bash_profile", ".zprofile"}) test::write_text(home / name, profile);
    ::setenv("PATH", ((home / "mine").string() + ":/usr/bin:/bin").c_str(), 1);
    std::string const path = refresh_login_shell_path();
    auto const from_profile = path.find((home / "fromprofile").string());
    auto const mine = path.find((home / "mine").string());
    // npos is the largest value, so a missing "mine" would otherwise pass the order check below.
    ASSERT_NE(from_profile, std::string::npos) << path;
    ASSERT_NE(mine, std::string::npos) << path;
    EXPECT_LT(from_profile, mine);
    EXPECT_EQ(path.find("hello"), std::string::npos);
    EXPECT_EQ(path.find((home / "glued").string()), std::string::npos) << path;
}

TEST_F(LoginShellTest, LocatesToolsThroughTheShell) {
    auto found = locate_via_login_shell("sh");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->is_absolute());
    EXPECT_FALSE(locate_via_login_shell("ravel-no-such-tool-x"));
    // A builtin has no path; a quote in the name is taken literally.
    EXPECT_FALSE(locate_via_login_shell("cd"));
    // Put unescaped between single quotes, this name would end the quoting and run the echo,
    // yielding an absolute path.
    EXPECT_FALSE(locate_via_login_shell("sh'; echo /bin/sh; '"));

    EXPECT_TRUE(tool_exists_in_login_shell("sh", "/usr/bin:/bin"));
    EXPECT_TRUE(tool_exists_in_login_shell("cd", ""));
    EXPECT_FALSE(tool_exists_in_login_shell("sh", ""));
    // The quoted text is closed, an escaped quote is added, and quoting opens again.
    EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace ravel::test
