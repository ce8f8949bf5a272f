/*
 * Checks how a build is tied to the file it produced, and how a checkout is mapped and
 * fingerprinted for a build. Output lines are reduced to artifact paths, gathered as candidates
 * and weighed by a resolver that can fall back on the bundle folders under src-tauri/target.
 * Modification times decide much of this, so the tests set them by hand. The working folder and
 * signature tests use real folders, symlinks and a real git repository.
 */
#include "project_tools/build_artifacts.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "core/siphash.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets access and modification time alike, in whole seconds since the epoch. A failed assertion in
// here leaves only this helper, so the calling test goes on.
void set_mtime(fs::path const& path, std::time_t seconds) {
    struct utimbuf times {seconds, seconds};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// Quotes, brackets and trailing punctuation around a path are dropped, but a path that merely
// follows other words is refused, as the first case shows. The ending is matched without regard to
// case, and the result keeps the spelling and the final slash of the line.
TEST(ArtifactLines, RecognisesAbsoluteBundlePaths) {
    struct Case {
        std::string_view line;
        std::optional<std::string> path;
    } const cases[] = {
        {"Finished bundling /tmp/out/App.app", std::nullopt},
        {"    /tmp/out/App.app", "/tmp/out/App.app"},
        {"Built (/tmp/out/App.DMG),", "/tmp/out/App.DMG"},
        {"\"/tmp/out/My App.dmg\"", "/tmp/out/My App.dmg"},
        {"'/tmp/out/App.app',", "/tmp/out/App.app"},
        {"`/tmp/out/App.app`;", std::nullopt},  // a backtick before the semicolon stays
        {"/tmp/out/App.app/", "/tmp/out/App.app/"},
        {"/tmp/out/setup.exe", std::nullopt},
        {"/tmp/out/archive.zip", std::nullopt},
        {"relative/App.app", std::nullopt},
        {"(see notes) /tmp/out/App.dmg", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(artifact_path_from_line(c.line), c.path) << c.line;
}

TEST(ArtifactLines, CandidatesHoldSixteenDistinctPaths) {
    std::vector<std::string> candidates;
    push_artifact_candidate(candidates, "/a/x.app");
    push_artifact_candidate(candidates, "/a//x.app");  // the same path, component by component
    EXPECT_EQ(candidates.size(), 1u);
    // The cap keeps the earliest paths: /a/x.app holds one place, so 0.dmg to 14.dmg fill the
    // other fifteen and 15.dmg to 19.dmg are dropped.
    for (int i = 0; i < 20; ++i) push_artifact_candidate(candidates, "/b/" + std::to_string(i) + ".dmg");
    ASSERT_EQ(candidates.size(), 16u);
    EXPECT_EQ(candidates.back(), "/b/14.dmg");
}

TEST(CompletionArtifact, PrefersExistingDiskImagesThenTheLaterCandidate) {
    test::TempDir dir;
    auto const app1 = dir / "one.app", app2 = dir / "two.app", image = dir / "disk.dmg";
    fs::create_directories(app1);
    fs::create_directories(app2);
    test::write_text(image, "");
    auto const start = std::chrono::system_clock::now();
    std::string const project = (dir / "project").string();

    EXPECT_EQ(resolve_completion_artifact(true, {app1.string(), image.string()}, project, start), image.string());
    EXPECT_EQ(resolve_completion_artifact(true, {app1.string(), (dir / "gone.dmg").string()}, project, start),
              app1.string());
    // Both folders were made before start was read, yet the failed build still reports one: a path
    // named as a candidate is not held to the start time.
    EXPECT_EQ(resolve_completion_artifact(false, {app1.string(), app2.string()}, project, start), app2.string());
    EXPECT_EQ(resolve_completion_artifact(true, {(dir / "gone.app").string()}, project, start), std::nullopt);
}

TEST(CompletionArtifact, AFailedBuildReportsOnlyABundleNewerThanItsStart) {
    test::TempDir dir;
    auto const image = dir / "src-tauri/target/release/bundle/dmg/App.dmg";
    test::write_text(image, "");
    set_mtime(image, 1'000'000);
    // A minute of slack is needed because the later set_mtime cuts the present to whole seconds;
    // with start at the present moment the fresh image could seem older than the build.
    auto const start = std::chrono::system_clock::now() - 1min;
    EXPECT_EQ(resolve_completion_artifact(false, {}, dir.path().string(), start), std::nullopt);
    // The age test is for failed builds; a successful one accepts the same old image.
    EXPECT_EQ(resolve_completion_artifact(true, {}, dir.path().string(), start), image.string());
    set_mtime(image, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    EXPECT_EQ(resolve_completion_artifact(false, {}, dir.path().string(), start), image.string());
}

TEST(LatestBuildArtifact, SearchesReleaseBeforeDebugAndTheNewestInAFolder) {
    test::TempDir dir;
    fs::path const bundle = dir / "src-tauri/target";
    EXPECT_EQ(find_latest_build_artifact(dir.path().string()), std::nullopt);

    test::write_text(bundle / "debug/bundle/dmg/Debug.dmg", "");
    EXPECT_EQ(find_latest_build_artifact(dir.path().string()), (bundle / "debug/bundle/dmg/Debug.dmg").string());

    fs::create_directories(bundle / "release/bundle/macos/Old.app");
    fs::create_directories(bundle / "release/bundle/macos/New.APP");
    // The debug image was written moments ago and is far newer than either time set here, so it is
    // the order of the folders that makes a release bundle win.
    set_mtime(bundle / "release/bundle/macos/Old.app", 1'000);
    set_mtime(bundle / "release/bundle/macos/New.APP", 2'000);
    EXPECT_EQ(find_latest_build_artifact(dir.path().string()), (bundle / "release/bundle/macos/New.APP").string());

    // Equal times: the path that compares greater.
    test::write_text(bundle / "release/bundle/dmg/a.dmg", "");
    test::write_text(bundle / "release/bundle/dmg/b.dmg", "");
    set_mtime(bundle / "release/bundle/dmg/a.dmg", 5'000);
    set_mtime(bundle / "release/bundle/dmg/b.dmg", 5'000);
    EXPECT_EQ(find_latest_build_artifact(dir.path().string()), (bundle / "release/bundle/dmg/b.dmg").string());
}

TEST(WorkingDir, MapsTheConfiguredFolderIntoTheCheckout) {
    test::TempDir dir;
    fs::path const project = fs::canonical(dir.path()) / "project", checkout = fs::canonical(dir.path()) / "checkout";
    fs::create_directories(project / "app");
    fs::create_directories(project / "only-here");
    fs::create_directories(checkout / "app");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(checkout, dir / "link");
    // The name escape is a plain folder in the project but a symlink out of the checkout. Mapping
    // it gives checkout/escape, which resolves to elsewhere, so it is refused even though both
    // paths exist.
    fs::create_directory_symlink(dir / "elsewhere", checkout / "escape");
    fs::create_directories(project / "escape");

    // A configured folder is taken relative to the project and looked up under the checkout:
    // project/app becomes checkout/app. When the checkout lacks the counterpart there is no
    // fallback to the project folder.
    struct Case {
        fs::path configured;
        fs::path checkout;
        std::optional<std::string> expected;
    } const cases[] = {
        {project, checkout, checkout.string()},
        {project / "app", checkout, (checkout / "app").string()},
        {project / "app", dir / "link", (checkout / "app").string()},
        {dir / "elsewhere", checkout, std::nullopt},
        {project / "only-here", checkout, std::nullopt},
        {project / "escape", checkout, std::nullopt},
        {project / "absent", checkout, std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(resolve_run_build_working_dir(project.string(), c.configured.string(), c.checkout.string()),
                  c.expected)
            << c.configured;
}

TEST(GitBuildSignature, FollowsHeadAndThePorcelainStatus) {
    test::TempDir dir;
    EXPECT_EQ(git_build_signature(dir.path().string()), "");  // not a repository
    test::GitRepo repo(dir / "repo");
    EXPECT_EQ(git_build_signature(repo.path().string()), "");  // no commit yet

    repo.write("tracked.txt", "one\n");
    std::string const head = repo.commit_all("first");
    std::string const clean = git_build_signature(repo.path().string());
    // The empty status hashed alone, as an independent SipHash-1-3 gives it.
    EXPECT_EQ(clean, head + ":30406ea523c53def");
    EXPECT_EQ(git_build_signature(repo.path().string()), clean);

    repo.write("tracked.txt", "two\n");
    std::string const modified = git_build_signature(repo.path().string());
    EXPECT_EQ(modified, head + ":60d95f951b12f9ba");  // " M tracked.txt\n"
    // The status names the file but not its contents, so a second edit of a file already modified
    // leaves the signature as it was.
    repo.write("tracked.txt", "three\n");
    EXPECT_EQ(git_build_signature(repo.path().string()), modified);

    repo.git({"checkout", "-q", "--", "tracked.txt"});
    repo.write("new.txt", "x");
    EXPECT_EQ(git_build_signature(repo.path().string()), head + ":7477177f2b39771b");  // "?? new.txt\n"

    std::string const next = repo.commit_all("second");
    EXPECT_EQ(git_build_signature(repo.path().string()), next + ":30406ea523c53def");
}

}  // namespace
}  // namespace ravel
