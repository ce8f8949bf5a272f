/*
 * Covers the admission check that a session start makes against free disk space: the checking of
 * its arguments, the measuring of volumes and the error text a caller can parse. An inspection
 * reports the volume that limits the start, and a shortage is still a successful inspection; the
 * ensure call turns the same shortage into a lowDiskSpace error. Some tests use the machine's real
 * disk and so check only what holds for whatever space it has. The others lay out fake volumes
 * with chosen capacities.
 */
#include <gtest/gtest.h>

#include "support/fake_volumes.h"
#include "support/temp_dir.h"
#include "worktree/disk_headroom.h"
#include "worktree_fixture.h"

namespace ravel::worktree {
namespace {

struct DiskHeadroomTest : test::WorktreeFixture {};

TEST_F(DiskHeadroomTest, LowDiskSpaceErrorForm) {
    EXPECT_EQ(low_disk_space_error("/v/wt", "shared", 10, 20, std::nullopt),
              R"(lowDiskSpace:{"destinationPath":"/v/wt","availableBytes":10,"requiredBytes":20,"hasEnoughSpace":false,"isolation":"shared"})");
    // The path is trimmed before it is written out; the blank one below leaves the field out
    // altogether.
    EXPECT_EQ(low_disk_space_error("/v", "worktree", 1, 2, std::filesystem::path("  /v/x ")),
              R"(lowDiskSpace:{"destinationPath":"/v","availableBytes":1,"requiredBytes":2,"hasEnoughSpace":false,"isolation":"worktree","reattachWorktreePath":"/v/x"})");
    EXPECT_EQ(low_disk_space_error("/v", "worktree", 1, 2, std::filesystem::path("  ")).find("reattach"),
              std::string::npos);
}

TEST_F(DiskHeadroomTest, ArgumentsAndReattachTargets) {
    // Surrounding blanks are forgiven, a different case is not.
    EXPECT_EQ(normalized_isolation(" worktree ").value(), "worktree");
    EXPECT_EQ(normalized_isolation("Worktree").error(), "isolation must be either `shared` or `worktree`");
    auto p = project();
    struct Case {
        std::string isolation;
        std::optional<std::string> path, branch;
        std::string error;  ///< empty: no error
    } const cases[] = {
        {"worktree", std::nullopt, "main", "reattachBranch requires reattachWorktreePath"},
        {"shared", "/x", std::nullopt, "reattachWorktreePath is available only with worktree isolation"},
        {"worktree", "rel/x", std::nullopt, "reattachWorktreePath must be absolute for disk admission"},
        {"worktree", (p / "a.txt").string(), std::nullopt, ""},
        {"worktree", "  ", "  ", ""},
    };
    for (auto const& c : cases) {
        auto r = validate_cleanup_reattach_target(p, c.isolation, c.path, c.branch);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            // Success with an empty optional means there is no cleanup target to reattach. Blank
            // path and branch count as not given, which is why the blank branch does not trip the
            // rule that a branch needs a path.
            EXPECT_FALSE(*r);
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // A missing managed path with an existing branch may be re-created.
    std::filesystem::create_directories(root);
    // Nothing exists at this path yet. It is accepted because it lies under the managed root and
    // main is a branch of the project.
    auto target = validate_cleanup_reattach_target(p, "worktree", (root / "fp" / "main").string(), "main");
    ASSERT_TRUE(target && *target) << (target ? "none" : target.error());
    EXPECT_EQ((*target)->branch, "main");
    auto wt = checkout("s1");
    std::filesystem::create_directories(wt / "sub");
    // Being inside a registered checkout is not enough; the path has to be its root.
    EXPECT_EQ(validate_cleanup_reattach_target(p, "worktree", (wt / "sub").string(), std::nullopt).error(),
              "reattachWorktreePath must be the exact registered checkout root");
    EXPECT_EQ(validate_cleanup_reattach_target(p, "worktree", wt.string(), "other").error(),
              "reattachBranch does not match the registered checkout branch");
    // The project's own directory is the primary checkout, not a linked one.
    EXPECT_TRUE(validate_cleanup_reattach_target(p, "worktree", p.string(), std::nullopt)
                    .error()
                    .starts_with("reattachWorktreePath is not the exact registered linked checkout: "));
}

TEST_F(DiskHeadroomTest, HeadroomMeasuresTheWorkspaceVolume) {
    auto headroom = inspect_session_disk_headroom(project(), "shared", std::nullopt, 1);
    ASSERT_TRUE(headroom) << headroom.error();
    EXPECT_GT(headroom->available_bytes, 0u);
    // An impossible requirement is refused with the machine-readable form.
    auto short_of = inspect_session_disk_headroom(project(), "worktree", std::nullopt, UINT64_MAX);
    ASSERT_TRUE(short_of);
    EXPECT_FALSE(short_of->has_enough_space);
    EXPECT_EQ(short_of->required_bytes, UINT64_MAX);
    auto admitted = ensure_session_disk_headroom(project(), "worktree", std::nullopt, std::nullopt);
    // Whether the real disk has room is unknown here, so either outcome passes and only the form
    // of a refusal is checked.
    if (!admitted) {
        EXPECT_TRUE(admitted.error().starts_with("lowDiskSpace:{\"destinationPath\":")) << admitted.error();
    }
    EXPECT_EQ(ensure_session_disk_headroom(dir / "missing", "shared", std::nullopt, std::nullopt).error(),
              "projectPath is not an existing directory");
    // The explicit length keeps the bytes after the NUL, which a plain literal would lose. Only
    // the first 50 characters are compared, so the end of the message is left open.
    EXPECT_EQ(available_bytes_at(std::string("/a\0b", 4)).error().substr(0, 50),
              std::string("Disk-space destination contains an invalid NUL byte").substr(0, 50));
}

TEST_F(DiskHeadroomTest, DirectorySizeCountsLinksNotTargets) {
    test::write_text(dir / "tree" / "a" / "f", std::string(1000, 'x'));
    test::write_text(dir / "big" / "g", std::string(50000, 'y'));
    std::filesystem::create_directory_symlink(dir / "big", dir / "tree" / "link");
    auto size = directory_size_without_links(dir / "tree");
    ASSERT_TRUE(size);
    // The file gives 1000 bytes and the link gives the length of the path stored in it. Following
    // the link would add 50000, and the directories themselves add nothing.
    EXPECT_EQ(*size, 1000u + (dir / "big").string().size());
    EXPECT_TRUE(directory_size_without_links(dir / "none").error().starts_with("Could not inspect "));
}

// The 64-bit type matters: 4 GiB is 2 to the power of 32, one more than 32 bits can hold.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Volumes laid out per case: the project (with its git directory), the
// worktrees root, the application data directory, or one volume for all.
TEST_F(DiskHeadroomTest, TheLimitingVolumeIsTheSmallestShareOfItsRequirement) {
    // Destination is the place the session will work in: the project when shared, the worktrees
    // root otherwise.
    enum class Where { Project, Root, Data, Destination };
    struct Case {
        char const* name;
        char const* isolation;
        // A zero adds no volume for that place, so it cannot be the limiting one. A nonzero last
        // figure puts everything under the test directory on a single volume.
        std::uint64_t project = 0, root = 0, data = 0, everything = 0;  // capacities; 0: ample
        Where limiting;
        // The requirement of the limiting place, not of the whole start. The volume with the
        // smallest ratio of free to required bytes limits: 10 of 128 MiB is about 0.08 and 1 of 5
        // GiB is 0.2, so the data directory wins although both are short. On one shared volume the
        // requirements are not added up: 5 GiB and 1 MiB suffices, where a sum with the auxiliary
        // 128 MiB would not.
        std::uint64_t required;
        bool enough;
    } const cases[] = {
        {"shared, 6 GiB free", "shared", 6 * kGiB, 0, 0, 0, Where::Project, kMinimumSessionHeadroom, true},
        {"shared, 4 GiB free", "shared", 4 * kGiB, 0, 0, 0, Where::Project, kMinimumSessionHeadroom, false},
        {"new worktree, short root not yet created", "worktree", 0, 4 * kGiB, 0, 0, Where::Root,
         kMinimumSessionHeadroom, false},
        {"the data directory alone nearly full", "worktree", 0, 0, 100 * kMiB, 0, Where::Data, kAuxiliaryHeadroom,
         false},
        {"10 of 128 MiB is worse than 1 of 5 GiB", "worktree", 0, kGiB, 10 * kMiB, 0, Where::Data,
         kAuxiliaryHeadroom, false},
        {"one volume for all needs the start's bytes, not the sum", "worktree", 0, 0, 0, kMinimumSessionHeadroom + kMiB,
         Where::Destination, kMinimumSessionHeadroom, true},
        {"one short volume for all", "worktree", 0, 0, 0, 4 * kGiB, Where::Destination, kMinimumSessionHeadroom, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without this directory, so the root's volume has to be found for a path
        // that does not exist yet.
        std::filesystem::remove_all(dir / "rh");
        test::FakeVolumes volumes;
        if (c.everything) volumes.add(dir.path(), 20, c.everything);
        if (c.project) volumes.add(project(), 10, c.project);
        if (c.root) volumes.add(dir / "rh", 11, c.root);
        if (c.data) volumes.add(dir / "data", 12, c.data);
        auto headroom = inspect_session_disk_headroom(project(), c.isolation, std::nullopt, kMinimumSessionHeadroom, volumes);
        ASSERT_TRUE(headroom) << headroom.error();
        // Root and Destination share the last two branches, where the isolation picks between the
        // project and the worktrees root.
        std::filesystem::path want = c.limiting == Where::Project ? project()
                                     : c.limiting == Where::Data  ? dir / "data"
                                     : std::string(c.isolation) == "shared" ? project()
                                                                            : root;
        EXPECT_EQ(headroom->path, want);
        EXPECT_EQ(headroom->required_bytes, c.required);
        EXPECT_EQ(headroom->has_enough_space, c.enough);
        // No requirement is passed here, so the default has to lead to the same decision, and on
        // refusal to the same figures, as the inspection with kMinimumSessionHeadroom above.
        auto admitted = ensure_session_disk_headroom(project(), c.isolation, std::nullopt, std::nullopt, volumes);
        EXPECT_EQ(admitted.has_value(), c.enough);
        if (!admitted)
            EXPECT_EQ(admitted.error(), low_disk_space_error(want, c.isolation, headroom->available_bytes,
                                                             headroom->required_bytes, std::nullopt));
    }
}

TEST_F(DiskHeadroomTest, AProjectOutsideGitHasNoSharedGitRequirement) {
    std::filesystem::create_directories(dir / "plain");
    test::FakeVolumes volumes;
    volumes.add(dir / "plain", 10, 6 * kGiB);
    // The folder has no git directory to measure, so the inspection must succeed without one and
    // name the folder itself, whose 6 GiB cover the minimum.
    auto headroom = inspect_session_disk_headroom(dir / "plain", "shared", std::nullopt, kMinimumSessionHeadroom, volumes);
    ASSERT_TRUE(headroom) << headroom.error();
    EXPECT_TRUE(headroom->has_enough_space);
    EXPECT_EQ(headroom->path, dir / "plain");
}

}  // namespace
}  // namespace ravel::worktree
