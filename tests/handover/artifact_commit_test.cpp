#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "core/fs.h"
#include "git/write_intent.h"
#include "handover/artifact_commit.h"
#include "handover/artifact_recovery.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/killed_instance.h"
#include "support/small_volume.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using handover::commit_handover_artifact_unlocked;

// A session checkout on its branch with the reviewed HEAD and working tree.
struct ArtifactCommitTest : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    std::string head;
    std::string tree;
    int saves_killed = 0;

    void SetUp() override {
        // The records of git writes and the lifecycle lock stay in the test's folder.
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        ::setenv("RAVELTHORN_HOME", (dir / "rh").c_str(), 1);
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
        repo.git({"switch", "-q", "-c", "session"});
        repo.write("a.txt", "work in progress\n");
        head = repo.git({"rev-parse", "HEAD"});
        repo.git({"add", "-A"});
        tree = repo.git({"write-tree"});
        repo.git({"reset", "-q"});
    }
    void TearDown() override {
        ::unsetenv("RAVELTHORN_APP_DATA_DIR");
        ::unsetenv("RAVELTHORN_HOME");
    }
    std::expected<handover::HandoverArtifactResult, git::GitOpError> commit(std::filesystem::path const& at,
                                                                            std::string const& markdown = "# Goal\n") {
        return commit_handover_artifact_unlocked(at, "session", head, tree, markdown);
    }

    std::filesystem::path handovers() const { return repo.path() / ".ravelthorn" / "handovers"; }
    /// The names in the handover folder, sorted.
    std::vector<std::string> handover_names() const { return names_in(handovers()); }
    /// The tree the user reviews: every file of the working tree.
    std::string reviewed_tree() const {
        repo.git({"add", "-A"});
        std::string const reviewed = repo.git({"write-tree"});
        repo.git({"reset", "-q"});
        return reviewed;
    }
    /// Saves markdown in another instance of this program, which the
    /// interposed git kills at step.
    void save_killed_at(test::GitInterposer::Step const& step, std::string const& markdown) {
        write_text(dir / "note.md", markdown);
        test::GitInterposer interposer(dir / fmt::format("interposer-{}", ++saves_killed), {step});
        ASSERT_TRUE(run_killed_instance("HandoverNoteKilledInstance.SavesUntilKilled",
                                        {"RAVEL_NOTE_CHILD_CHECKOUT=" + repo.path().string(),
                                         "RAVEL_NOTE_CHILD_HEAD=" + head, "RAVEL_NOTE_CHILD_TREE=" + tree,
                                         "RAVEL_NOTE_CHILD_MARKDOWN=" + (dir / "note.md").string()}));
    }
    static std::size_t records() { return git::read_write_intents(handover::kHandoverNoteWriteKind).size(); }
    static git::IntentRecoveryReport recover_at_start() {
        return git::recover_interrupted_writes(
            {{std::string(handover::kHandoverNoteWriteKind), handover::recover_interrupted_handover_note}});
    }
};

constexpr char kKill[] = "kill -9 \"$RAVEL_TEST_VICTIM\"";

TEST_F(ArtifactCommitTest, CommitsTheNoteAloneAndKeepsTheOtherWork) {
    auto saved = commit(repo.path(), "# Goal\n\nFinish.\n");
    ASSERT_TRUE(saved) << saved.error().message << " / " << saved.error().raw;
    EXPECT_EQ(repo.git({"rev-parse", "session"}), saved->commit_sha);
    EXPECT_EQ(repo.git({"rev-parse", "session^"}), head);
    EXPECT_EQ(repo.git({"diff-tree", "--no-commit-id", "--name-only", "-r", saved->commit_sha}), saved->relative_path);
    EXPECT_EQ(repo.git({"show", saved->commit_sha + ":" + saved->relative_path}) + "\n", "# Goal\n\nFinish.\n");
    // The uncommitted edit is still uncommitted; the note is clean in the index.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M a.txt");
}

TEST_F(ArtifactCommitTest, RefusesAndLeavesNothingBehind) {
    struct Case {
        char const* name;
        std::function<void()> prepare;
        std::filesystem::path at;
        std::string markdown;
        std::string message;
    };
    std::filesystem::create_directories(repo.path() / "sub");
    std::vector<Case> const cases = {
        {"blank note", nullptr, repo.path(), " \n\t", "The handover is empty. Add a goal, outcome, or next step before continuing."},
        {"sub-folder", nullptr, repo.path() / "sub", "# Goal\n", "The handover must be saved from the session workspace root."},
        {"new untracked file", [&] { repo.write("new.txt", "x\n"); }, repo.path(), "# Goal\n",
         "The source files changed after review. Regenerate the handover before saving it."},
        {"commit after review", [&] { repo.git({"commit", "-q", "--allow-empty", "-m", "later"}); }, repo.path(),
         "# Goal\n", "The source checkpoint changed after review. Regenerate the handover before saving it."},
        {"other branch", [&] { repo.git({"switch", "-q", "main"}); }, repo.path(), "# Goal\n",
         "This workspace moved from \"session\" to \"main\". Review it before saving the handover."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        repo.git({"switch", "-q", "session"});
        repo.git({"reset", "-q", head});
        std::filesystem::remove(repo.path() / "new.txt");
        if (c.prepare) c.prepare();
        std::string const tip = repo.git({"rev-parse", "session"});
        auto saved = commit(c.at, c.markdown);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, c.message);
        EXPECT_EQ(repo.git({"rev-parse", "session"}), tip);
        EXPECT_FALSE(std::filesystem::exists(repo.path() / ".ravelthorn" / "handovers") &&
                     !std::filesystem::is_empty(repo.path() / ".ravelthorn" / "handovers"));
    }
}

TEST_F(ArtifactCommitTest, ARepositoryWithoutCommitsHasNothingToHandOver) {
    GitRepo empty{dir / "empty"};
    auto saved = commit_handover_artifact_unlocked(empty.path(), "main", head, tree, "# Goal\n");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "Save the project's first checkpoint before creating a handover.");
}

// The instance that saves a note until the interposed git kills it. Skipped
// unless started by ArtifactCommitTest::save_killed_at.
TEST(HandoverNoteKilledInstance, SavesUntilKilled) {
    char const* checkout = std::getenv("RAVEL_NOTE_CHILD_CHECKOUT");
    if (!checkout) GTEST_SKIP() << "started only by the killed-save tests";
    ::setenv("RAVEL_TEST_VICTIM", std::to_string(::getpid()).c_str(), 1);
    (void)commit_handover_artifact_unlocked(checkout, "session", std::getenv("RAVEL_NOTE_CHILD_HEAD"),
                                            std::getenv("RAVEL_NOTE_CHILD_TREE"),
                                            read_text(std::getenv("RAVEL_NOTE_CHILD_MARKDOWN")));
    FAIL() << "the interposed git did not stop this instance";
}

TEST_F(ArtifactCommitTest, ANoteLeftByAKilledSaveGoesAndTheSameSaveThenSucceeds) {
    // The user's own file in the folder is part of the reviewed tree.
    repo.write(".ravelthorn/handovers/mine.md", "# mine\n");
    std::string const markdown = "# Goal\n" + std::string(1 << 20, 'n') + "\n";
    struct Cut {
        char const* name;
        test::GitInterposer::Step step;
    };
    std::vector<Cut> const cuts = {
        {"before its commit is built", {"hash-object", kKill, ""}},
        // Its commit made, and the branch's and HEAD's reflogs tell that
        // neither ever stood on it.
        {"before the branch moves to its commit", {"update-ref", std::string(kKill) + "; exit 0", ""}},
    };
    for (auto const& cut : cuts) {
        SCOPED_TRACE(cut.name);
        // The checkout as reviewed, each time.
        repo.git({"reset", "-q", "--hard", head});
        repo.write("a.txt", "work in progress\n");
        tree = reviewed_tree();
        save_killed_at(cut.step, markdown);
        ASSERT_FALSE(HasFatalFailure());
        // As the kill left it: the whole note beside the user's, the branch unmoved.
        auto left = handover_names();
        ASSERT_EQ(left.size(), 2u);
        std::string const stranded = left[0] == "mine.md" ? left[1] : left[0];
        EXPECT_EQ(read_text(handovers() / stranded), markdown);
        EXPECT_EQ(repo.git({"rev-parse", "session"}), head);
        EXPECT_EQ(records(), 1u);
        // And the temporary of another save killed while it wrote its note.
        write_text(handovers() / stranded_temporary_name(stranded), "# Go");

        auto saved = commit(repo.path(), markdown);
        ASSERT_TRUE(saved) << saved.error().message << " / " << saved.error().raw;
        EXPECT_EQ(repo.git({"rev-parse", "session"}), saved->commit_sha);
        EXPECT_EQ(repo.git({"rev-parse", "session^"}), head);
        auto const name = std::filesystem::path(saved->relative_path).filename().string();
        std::vector<std::string> want{name, "mine.md"};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(handover_names(), want);
        EXPECT_EQ(read_text(handovers() / "mine.md"), "# mine\n");
        EXPECT_EQ(records(), 0u);
    }
}

// A note whose commit was never published goes only under git's index lock,
// moved aside beside its name first and judged there: a start that finds the
// user's git holding the lock leaves it for later, and one that finds it set
// aside by a settling killed half-way puts it back under its name and judges
// it anew, so the user's edit saved right before that settling stays.
TEST_F(ArtifactCommitTest, ARemovalHeldOffOrCutShortEndsWholeAtALaterStart) {
    struct Case {
        char const* name;
        std::function<void(std::filesystem::path const& note)> before_start;
        bool waits;         // the first start leaves the record for later
        char const* stays;  // the note's text that stays under its name; none: it goes
    };
    auto const set_aside = [](std::filesystem::path const& note) {
        std::filesystem::rename(note, note.parent_path() / handover::note_removal_name(note.filename().string()));
    };
    std::vector<Case> const cases = {
        {"the user's git holding the index lock",
         [&](std::filesystem::path const&) { write_text(repo.path() / ".git" / "index.lock", ""); }, true, nullptr},
        {"a settling killed once it set the note aside", set_aside, false, nullptr},
        {"the user's edit saved right before a settling set the note aside",
         [&](std::filesystem::path const& note) {
             write_text(note, "# Goal\nmy own words\n");
             set_aside(note);
         },
         false, "# Goal\nmy own words\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(repo.path() / ".ravelthorn");
        save_killed_at({"update-ref", std::string(kKill) + "; exit 0", ""}, "# Goal\n");
        ASSERT_FALSE(HasFatalFailure());
        auto const left = handover_names();
        ASSERT_EQ(left.size(), 1u);
        auto const note = handovers() / left[0];
        c.before_start(note);
        auto report = recover_at_start();
        if (c.waits) {
            EXPECT_EQ(report.later, 1u) << report.describe();
            EXPECT_EQ(handover_names(), left);
            EXPECT_EQ(records(), 1u);
            std::filesystem::remove(repo.path() / ".git" / "index.lock");
            report = recover_at_start();
        }
        EXPECT_EQ(report.settled, 1u) << report.describe();
        EXPECT_EQ(records(), 0u);
        EXPECT_EQ(repo.git({"rev-parse", "session"}), head);
        if (c.stays) {
            EXPECT_EQ(handover_names(), left);
            EXPECT_EQ(read_text(note), c.stays);
        } else {
            EXPECT_FALSE(std::filesystem::exists(repo.path() / ".ravelthorn"));
        }
    }
}

TEST_F(ArtifactCommitTest, TheStartUpRecoveryKeepsANoteTheUserChangedAndFinishesAPublishedSave) {
    save_killed_at({"hash-object", kKill, ""}, "# Goal\n");
    ASSERT_FALSE(HasFatalFailure());
    auto left = handover_names();
    ASSERT_EQ(left.size(), 1u);
    repo.write(".ravelthorn/handovers/" + left[0], "# Goal\nmy own words\n");
    auto report = recover_at_start();
    EXPECT_EQ(report.settled, 1u) << report.describe();
    EXPECT_EQ(read_text(handovers() / left[0]), "# Goal\nmy own words\n");
    EXPECT_EQ(records(), 0u);
    std::filesystem::remove_all(repo.path() / ".ravelthorn");

    // Killed once the branch had moved, before the index had the note.
    save_killed_at({"update-ref", "", kKill}, "# Goal\n");
    ASSERT_FALSE(HasFatalFailure());
    std::string const tip = repo.git({"rev-parse", "session"});
    ASSERT_EQ(repo.git({"rev-parse", "session^"}), head);
    report = recover_at_start();
    EXPECT_EQ(report.settled, 1u) << report.describe();
    EXPECT_EQ(repo.git({"rev-parse", "session"}), tip);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M a.txt");
    EXPECT_EQ(records(), 0u);
}

TEST_F(ArtifactCommitTest, OnAFullDiskTheSaveFailsAndLeavesNoNote) {
    SmallVolume const volume(dir / "vol", 8u << 20);
    if (!volume.mounted()) GTEST_SKIP() << volume.why_unmounted();
    GitRepo small{volume.path() / "project"};
    small.write("a.txt", "a\n");
    small.commit_all("first");
    small.git({"switch", "-q", "-c", "session"});
    std::string const tip = small.git({"rev-parse", "HEAD"});
    std::string const reviewed = small.git({"write-tree"});
    ASSERT_TRUE(volume.fill_leaving(64u << 10));

    auto saved = commit_handover_artifact_unlocked(small.path(), "session", tip, reviewed, std::string(1u << 20, 'x'));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "Couldn't write the complete handover file.");
    EXPECT_EQ(saved.error().raw, "No space left on device (os error 28)");
    EXPECT_TRUE(std::filesystem::is_empty(small.path() / ".ravelthorn" / "handovers"));
    EXPECT_EQ(small.git({"rev-parse", "session"}), tip);
    EXPECT_EQ(records(), 0u);
}

}  // namespace
}  // namespace ravel::test
