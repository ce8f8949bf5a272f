/*
 * Runs the merge handover commands against a database file and plain directories, both created
 * afresh in a temporary directory for each test. A request built from a base path and a worktree
 * path goes to the reserve command, and the tests then check the stored record or the exact error
 * text. Later commands find that record by its run id and the stage the caller believes it is in,
 * so a reservation has to succeed before they can be tried.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "merge_integration/merge_handover_commands.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace ravel::merge_integration {
namespace {

namespace fs = std::filesystem;

// A base checkout and a source worktree as plain directories, and the
// database the runs are stored in.
struct MergeHandoverCommandsTest : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<Database> db;
    fs::path base;
    fs::path source;

    void SetUp() override {
        base = dir / "base";
        source = dir / "source";
        fs::create_directories(base);
        fs::create_directories(source);
        // A failed assertion in SetUp makes gtest skip the test body, so no test goes on to use a
        // null db.
        auto opened = Database::open((dir / "ravelthorn.db").string());
        ASSERT_TRUE(opened) << opened.error().message();
        db = *opened;
    }
    NewMergeHandoverRun run(fs::path const& project, fs::path const& worktree) const {
        // The fields are filled by position. The two "ignored" strings stand where the directory
        // keys go: the reserve command works the keys out from the paths, so neither string may
        // turn up in a stored record.
        return NewMergeHandoverRun{"run-1", "source", "target", project.string(), "ignored", worktree.string(),
                                   "ignored", "feature", "main", "codex", std::nullopt, std::nullopt,
                                   std::string(40, 'a'), std::string(40, 'b'), ".ravelthorn/handovers/next.md",
                                   std::nullopt};
    }
};

TEST_F(MergeHandoverCommandsTest, ReservationStoresCanonicalIdentities) {
    fs::create_directory_symlink(base, dir / "base-link");
    // The path goes through a link and ends in "/.", so the supplied text and the resolved
    // directory differ and the two fields can be told apart.
    auto reserved = reserve_merge_handover_run_command(db.get(), run(dir / "base-link" / ".", source));
    ASSERT_TRUE(reserved) << reserved.error();
    // The paths as supplied, the keys as resolved.
    EXPECT_EQ(reserved->project_path, (dir / "base-link" / ".").string());
    EXPECT_EQ(reserved->project_path_key, fs::canonical(base).string());
    EXPECT_EQ(reserved->source_worktree_key, fs::canonical(source).string());
    EXPECT_EQ(reserved->stage, "merge-pending");

    // A name that is not UTF-8 still names a directory; its key is text.
    fs::create_directories(dir / "b\xff");
    // The byte 0xff can't occur in UTF-8, so the key carries U+FFFD in its place. The expected
    // text is put together from the resolved parent, because the resolved name itself still holds
    // the raw byte.
    EXPECT_EQ(canonical_directory_identity((dir / "b\xff").string(), "base checkout"),
              fs::canonical(dir / "b\xff").parent_path().string() + "/b\uFFFD");

    auto active = load_active_merge_handover_runs_command(db.get());
    ASSERT_TRUE(active);
    ASSERT_EQ(active->size(), 1u);
    EXPECT_EQ(active->front().run_id, "run-1");
}

TEST_F(MergeHandoverCommandsTest, ReservationRefusesPathsThatAreNotDistinctDirectories) {
    test::write_text(dir / "file.txt", "x");
    fs::create_directory_symlink(base, dir / "base-link");
    struct Case {
        char const* name;
        fs::path project;
        fs::path worktree;
        std::string error;
    };
    // The first two cases fail while a path is being resolved and name the role of that path. The
    // third gets as far as the storage, hence its "Database error: " prefix.
    Case const cases[] = {
        {"missing source", base, dir / "gone", "The source worktree cannot be resolved exactly: No such file or directory (os error 2)"},
        {"base is a file", dir / "file.txt", source, "The base checkout is not a directory"},
        // Both resolve to one directory: the storage refuses equal identities.
        {"same directory through a link", base, dir / "base-link",
         "Database error: Invalid merge handover run: the base checkout and source worktree must have distinct "
         "canonical identities"},
    };
    for (auto const& c : cases) {
        auto reserved = reserve_merge_handover_run_command(db.get(), run(c.project, c.worktree));
        ASSERT_FALSE(reserved) << c.name;
        EXPECT_EQ(reserved.error(), c.error) << c.name;
    }
    // A refused reservation must leave no row behind, whichever step refused it.
    EXPECT_TRUE(load_active_merge_handover_runs_command(db.get())->empty());
}

TEST_F(MergeHandoverCommandsTest, StorageRefusalsReachTheCallerAsText) {
    ASSERT_TRUE(reserve_merge_handover_run_command(db.get(), run(base, source)));
    // The refused advance must leave the run at merge-pending, because the fail call below names
    // that stage and has to succeed.
    auto skipped = advance_merge_handover_run_command(db.get(), "run-1", "merge-pending", "verify-target",
                                                      std::string(40, 'c'));
    ASSERT_FALSE(skipped);
    EXPECT_TRUE(skipped.error().starts_with("Database error: ")) << skipped.error();

    ASSERT_TRUE(fail_merge_handover_run_command(db.get(), "run-1", "merge-pending", "merge refused"));
    // Repeating the identical call is an error, not a harmless replay: the first failure has
    // already taken the run out of the state the call expects.
    auto again = fail_merge_handover_run_command(db.get(), "run-1", "merge-pending", "merge refused");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("Database error: ")) << again.error();

    // A null database comes back as an ordinary error value with the same prefix.
    EXPECT_EQ(save_merge_handover_seed_restore_command(nullptr, "run-1", std::nullopt).error(),
              "Database error: the database is unavailable");
}

}  // namespace
}  // namespace ravel::merge_integration
