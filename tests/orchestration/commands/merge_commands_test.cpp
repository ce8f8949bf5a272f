/*
 * Runs the name-status parser on literal NUL-separated text, then the write-scope check and merge
 * reconciliation on a real repository in a temporary directory. The WriterRepo tests share one
 * shape: commit work on "writer" or another branch, pin the source and target commit ids, and pass
 * them to the function under test. What Git holds afterwards is read back with plain git commands,
 * so a merge is judged by its parents and message as well as by the returned result. Refusals are
 * compared by their raw text, which tells apart causes that may share one user-facing message.
 */
#include <gtest/gtest.h>

#include <string>

#include "orchestration/commands/merge_commands.h"
#include "orchestration/commands/merge_reconciliation.h"
#include "storage/orchestration_merge_fence.h"
#include "support/failing_git.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace cmd = ravel::commands::orchestration;
using namespace std::string_literals;

// Accepted rows compare the collected paths and refused rows the exact raw text. A rename has to
// report both its sides, because it removes one path and creates another, while a copy leaves its
// origin untouched and so reports the destination alone.
TEST(OrchestrationNameStatus, ParsesEachStatusAndRefusesWhatItCannotProve) {
    struct Case {
        std::string name;
        std::string output;
        std::vector<std::string> paths;  // empty with a raw: refused
        std::string raw;
    };
    // The s suffix keeps the embedded NULs: as a plain C string, "M\0a" would end after the M, and
    // the truncation rows would test nothing. Scores stop at 100 and have three digits, so R100
    // and C075 pass while R101 and C0100 are unknown statuses.
    Case const cases[] = {
        {"empty", "", {}, ""},
        {"plain statuses", "A\0a.txt\0D\0b\0M\0src/c\0T\0d\0"s, {"a.txt", "b", "d", "src/c"}, ""},
        {"rename counts both sides", "R100\0old\0new\0"s, {"new", "old"}, ""},
        {"copy counts its destination", "C075\0orig\0copy\0"s, {"copy"}, ""},
        {"no final NUL", "M\0a"s, {}, "Git writeScope diff was truncated before its final NUL delimiter"},
        {"missing path", "M\0"s, {}, "Git writeScope diff omitted the path for status M"},
        {"missing destination", "R090\0old\0"s, {}, "Git writeScope diff omitted the destination path for status R090"},
        {"rename without score", "R\0a\0b\0"s, {}, "Git writeScope diff contains an unknown status: R"},
        {"score above 100", "R101\0a\0b\0"s, {}, "Git writeScope diff contains an unknown status: R101"},
        {"four digits", "C0100\0a\0b\0"s, {}, "Git writeScope diff contains an unknown status: C0100"},
        {"unmerged", "U\0a\0"s, {}, "Git writeScope diff contains an unknown status: U"},
        {"backslash", "M\0a\\b\0"s, {}, "Git reported an ambiguous backslash path: a\\b"},
        {"bracket", "A\0x[1]\0"s, {}, "Git reported a path that cannot be represented by V2 writeScope: x[1]"},
        {"dot component", "A\0a/./b\0"s, {}, "Git reported a non-canonical writeScope path: a/./b"},
        {"not UTF-8", "A\0\xff\0"s, {}, "Git reported a non-UTF-8 path; exact writeScope comparison is unavailable"},
    };
    for (Case const& c : cases) {
        auto parsed = cmd::parse_orchestration_name_status_z(c.output);
        // An empty raw marks a row that must parse. The first row has neither paths nor raw, so
        // empty output has to succeed with no changed paths instead of counting as truncated.
        if (c.raw.empty()) {
            ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().raw;
            // The comparison fixes the order too: the rename row names old before new in its input
            // but expects new first, since the result comes back sorted.
            EXPECT_EQ(std::vector<std::string>(parsed->begin(), parsed->end()), c.paths) << c.name;
        } else {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_EQ(parsed.error().raw, c.raw) << c.name;
            // The message is the same constant for each refused row; only raw carries the
            // particular cause.
            EXPECT_EQ(parsed.error().message, cmd::kWriteScopeRefusal) << c.name;
        }
    }
}

// A repository whose main stays at the base commit while "writer" starts from it and is left
// checked out. Tests commit their work there and switch back to main when they need the merge
// destination in place.
class WriterRepo : public ::testing::Test {
protected:
    void SetUp() override {
        isolate_git_config();
        repo.write("src/a.txt", "a\n");
        repo.write("docs/readme.md", "r\n");
        base = repo.commit_all("base");
        repo.git({"checkout", "-q", "-b", "writer"});
    }
    // Both commit ids are read from the branches at the moment of the call, so a test has to
    // commit before calling this. A context built earlier would pin the old tips and show an empty
    // diff.
    OrchestrationMergeContext context(std::optional<std::vector<std::string>> scope) {
        OrchestrationMergeContext ctx;
        ctx.project_path = repo.path().string();
        ctx.branch = "writer";
        ctx.expected_target = "main";
        ctx.expected_source_sha = repo.git({"rev-parse", "writer"});
        ctx.expected_target_sha = repo.git({"rev-parse", "main"});
        ctx.write_scope = std::move(scope);
        return ctx;
    }
    // Must stay declared before repo, whose initializer uses it; members are also destroyed in
    // reverse, so the repository object goes before its directory.
    TempDir dir;
    GitRepo repo{dir / "repo"};
    std::string base;
};

// The writer's commit touches four paths: one edit, one new file, and a rename that counts as two.
// The scope that passes lists all four, and leaving out either side of the rename would refuse it.
TEST_F(WriterRepo, ChangesAreProvenAgainstTheExactScope) {
    repo.write("src/a.txt", "changed\n");
    repo.git({"mv", "docs/readme.md", "docs/guide.md"});
    repo.write("src/new.txt", "n\n");
    repo.commit_all("writer work");
    repo.git({"checkout", "-q", "main"});

    // Without a write scope there is nothing to compare with, so the same four changes pass.
    EXPECT_TRUE(cmd::enforce_orchestration_merge_write_scope(context(std::nullopt)));  // broad writer
    EXPECT_TRUE(cmd::enforce_orchestration_merge_write_scope(
        context(std::vector<std::string>{"docs/guide.md", "docs/readme.md", "src/a.txt", "src/new.txt"})));

    // The directory entry "src" does not admit files below it, and both sides
    // of the rename count.
    auto refused = cmd::enforce_orchestration_merge_write_scope(
        context(std::vector<std::string>{"docs/guide.md", "src"}));
    // docs/guide.md is in the scope and is therefore missing from the refused files. The other
    // three are listed in sorted order, both in files and in the raw text.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().files, (std::vector<std::string>{"docs/readme.md", "src/a.txt", "src/new.txt"}));
    EXPECT_EQ(refused.error().raw,
              "Frozen writer changed paths outside workspace.writeScope: docs/readme.md, src/a.txt, src/new.txt");

    auto bad_sha = context(std::vector<std::string>{"src/a.txt"});
    // Dropping one digit leaves 39 of 40. The scope is also too narrow here, so getting the id
    // error shows that the shape of the ids is checked before the changed paths are judged.
    bad_sha.expected_source_sha.pop_back();
    EXPECT_EQ(cmd::enforce_orchestration_merge_write_scope(bad_sha).error().raw,
              "Frozen orchestration source SHA is not a full hexadecimal Git object id");
}

TEST_F(WriterRepo, UnrelatedHistoriesHaveNoMergeBase) {
    // An orphan branch starts without a parent, so its first commit shares no ancestor with main
    // and there is no base to diff from.
    repo.git({"checkout", "-q", "--orphan", "island"});
    repo.write("x.txt", "x\n");
    repo.commit_all("island");
    auto ctx = context(std::vector<std::string>{"x.txt"});
    // The helper pins the tip of "writer", so the source has to be replaced by the island commit
    // for the histories to be unrelated.
    ctx.expected_source_sha = repo.git({"rev-parse", "island"});
    EXPECT_EQ(cmd::enforce_orchestration_merge_write_scope(ctx).error().raw,
              "Git returned no usable or too many merge bases for the frozen commits");
}

// The second call has the same recorded input as the first but meets a different HEAD: first the
// target itself, then the merge commit that already contains both recorded parents.
TEST_F(WriterRepo, ReconciliationMergesOnceAndRecognisesALandedMerge) {
    repo.write("src/a.txt", "writer\n");
    std::string const source = repo.commit_all("writer work");
    repo.git({"checkout", "-q", "main"});
    // Nothing was committed on main since the base, so the target is an ancestor of the source and
    // Git could simply fast-forward.
    std::string const target = repo.git({"rev-parse", "HEAD"});
    cmd::RecordedOrchestrationMerge recorded{"writer", "main", source, target};

    auto merged = cmd::reconcile_orchestration_merge(repo.path(), recorded);
    ASSERT_TRUE(merged) << merged.error().message << " " << merged.error().raw;
    std::string const head = repo.git({"rev-parse", "HEAD"});
    EXPECT_EQ(merged->new_sha, head);
    // The line lists the commit and then its parents, target first and source second. A
    // fast-forward would leave HEAD at the source with a single parent, so this also proves that a
    // real merge commit was made.
    EXPECT_EQ(repo.git({"rev-list", "--parents", "-n", "1", "HEAD"}), head + " " + target + " " + source);
    // The commit carries the recovery text byte for byte (git ends a stored
    // message with a line feed), its trailers last.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}),
              "Merge writer into main\n\n"
              "Re-applied by Ravelthorn while reconciling a durable orchestration\n"
              "merge intent whose result was never recorded. The merge is pinned to\n"
              "the exact reviewed parents below, so recovery cannot integrate a\n"
              "different tree than the one that was approved.\n\n"
              "Ravelthorn-Merge: writer -> main\n"
              "Ravelthorn-Merge-Source: " + source + "\n"
              "Ravelthorn-Merge-Target: " + target + "\n"
              "Ravelthorn-Recovery: reconciled orchestration merge intent\n");

    // Again after the merge landed: no second commit.
    auto again = cmd::reconcile_orchestration_merge(repo.path(), recorded);
    ASSERT_TRUE(again) << again.error().raw;
    EXPECT_EQ(again->message,
              "Recovered a merge that Git had already completed before the orchestration response was recorded.");
    // The recovered result names the merge commit found in Git, so a caller can record the same id
    // as if the first answer had arrived.
    EXPECT_EQ(again->new_sha, head);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
}

// One case that needs no merge comes first, because it leaves the repository as it was; the
// refusals after it change the checkout or main step by step.
TEST_F(WriterRepo, ReconciliationRefusesWhatItCannotProve) {
    repo.write("src/a.txt", "writer\n");
    std::string const source = repo.commit_all("writer work");
    repo.git({"checkout", "-q", "main"});
    std::string const target = repo.git({"rev-parse", "HEAD"});

    // The source is already contained when HEAD still is the target.
    cmd::RecordedOrchestrationMerge contained{"writer", "main", base, target};
    auto already = cmd::reconcile_orchestration_merge(repo.path(), contained);
    ASSERT_TRUE(already) << already.error().raw;
    EXPECT_EQ(already->message, "Branch \"writer\" was already contained in \"main\".");
    // No commit was created, so there is no new id to report. The recorded source is the base
    // commit, which main already contains.
    EXPECT_FALSE(already->new_sha);

    // arrange runs just before its row is reconciled, and its effect lasts into the rows after it.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        cmd::RecordedOrchestrationMerge recorded;
        git::GitErrorKind kind;
        std::string raw;
    };
    // Forty hexadecimal digits are well formed as an id, so the refusal comes from the object not
    // existing and not from its shape.
    std::string const missing(40, 'a');
    // The order of the rows matters. The first leaves "writer" checked out and the second returns
    // to main; "head moved" adds a commit to main that does not contain the source, and "detached"
    // comes last because no row restores the branch.
    Case const cases[] = {
        {"other branch", [&] { repo.git({"checkout", "-q", "writer"}); }, {"writer", "main", source, target},
         git::GitErrorKind::StalePreview, "expected main, found writer"},
        {"missing commit", [&] { repo.git({"checkout", "-q", "main"}); }, {"writer", "main", missing, target},
         git::GitErrorKind::StalePreview, "missing source commit " + missing},
        {"missing target commit", [] {}, {"writer", "main", source, missing}, git::GitErrorKind::StalePreview,
         "missing target commit " + missing},
        {"head moved", [&] {
             repo.write("other.txt", "o\n");
             repo.commit_all("unrelated");
         },
         {"writer", "main", source, target}, git::GitErrorKind::StalePreview,
         "head changed from " + target + " without containing both frozen merge parents"},
        {"detached", [&] { repo.git({"checkout", "-q", "--detach"}); }, {"writer", "main", source, target},
         git::GitErrorKind::DetachedHead, ""},
    };
    for (Case const& c : cases) {
        c.arrange();
        auto refused = cmd::reconcile_orchestration_merge(repo.path(), c.recorded);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().kind, c.kind) << c.name;
        EXPECT_EQ(refused.error().raw, c.raw) << c.name;
    }
}

// A reconciliation whose deciding read gives no answer refuses naming the
// run: no commit "no longer available", no history "ambiguous", no merge.
TEST_F(WriterRepo, ReconciliationRefusesNamingAReadGitGaveNoAnswerFor) {
    repo.write("src/a.txt", "writer\n");
    std::string const source = repo.commit_all("writer work");
    repo.git({"checkout", "-q", "main"});
    std::string const target = repo.git({"rev-parse", "HEAD"});
    repo.write("other.txt", "o\n");
    // Main is now one commit past the first target without containing the writer's work.
    std::string const moved = repo.commit_all("unrelated");
    struct Case {
        char const* match;
        test::GitFailure how;
        std::string target;  // the recorded target commit
    };
    // The first two rows record the older target, so HEAD counts as moved. The third records the
    // current HEAD, which leaves the branch lookup as the read that fails.
    Case const cases[] = {
        {"cat-file -e", test::GitFailure::Killed, target},
        {"merge-base --is-ancestor", test::GitFailure::OutOfMemory, target},
        {"symbolic-ref -q HEAD", test::GitFailure::Segfault, moved},
    };
    test::FailingGit failing(dir / "fake");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.match);
        failing.fail(c.match, c.how);
        auto refused = cmd::reconcile_orchestration_merge(repo.path(), {"writer", "main", source, c.target});
        ASSERT_FALSE(refused);
        // Message and raw are joined because the test requires the failed command to be named in
        // the answer, but not in which of the two fields.
        std::string const said = refused.error().message + "\n" + refused.error().raw;
        EXPECT_NE(said.find("git " + std::string(c.match)), std::string::npos) << said;
        EXPECT_NE(said.find("gave no answer"), std::string::npos) << said;
        // HEAD still at the unrelated commit shows that a failed read was not taken for permission
        // to merge.
        EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), moved);
    }
}

}  // namespace
}  // namespace ravel::test
