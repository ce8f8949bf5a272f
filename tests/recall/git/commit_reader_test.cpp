/*
 * Covers the reading of one commit through git show, first with real repositories and then with
 * output written by hand. show_commit checks the ref before git is started, runs git under a
 * deadline and returns the commit's header fields and changed files, or an error that names the
 * ref. In the output a sentinel line parts the header and message from the patch, and the parsing
 * tests pass that layout straight to parse_show_output. The last test covers the opt-out marker in
 * a commit message.
 */
#include <gtest/gtest.h>

#include "core/time_format.h"
#include "recall/git/commit_reader.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"

namespace ravel::recall {
namespace {

using ravel::test::GitRepo;
using ravel::test::TempDir;

// Held as a std::string so that it can be joined to the literals below with +.
std::string const kEnd = std::string(kHeaderSentinel);

TEST(CommitReader, ReadsARealCommit) {
    TempDir dir;
    GitRepo repo(dir / "repo");
    // The first commit only supplies the old state. The second one then changes keep.rs, deletes
    // old.rs and adds new.rs, which gives one file for each kind checked below.
    repo.write("src/old.rs", "one\ntwo\n");
    repo.write("src/keep.rs", "a\n");
    repo.commit_all("init");
    repo.write("src/keep.rs", "b\n--x\n");
    std::filesystem::remove(dir / "repo/src/old.rs");
    repo.write("src/new.rs", "fresh\n");
    auto const hash = repo.commit_all("fix: keep b\n\nBecause.\n\n");

    auto info = show_commit(repo.path(), hash);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->hash, hash);
    EXPECT_EQ(info->author_name, "Test Author");
    EXPECT_EQ(info->author_email, "author@example.com");
    EXPECT_EQ(info->subject, "fix: keep b");
    // The subject is the first line alone. The message keeps the body but not the blank lines at
    // its end.
    EXPECT_EQ(info->message, "fix: keep b\n\nBecause.");
    // The commit is made while the test runs, so its time can only be compared with the clock,
    // with some room for a slow machine.
    EXPECT_LT(std::chrono::system_clock::now() - info->authored_at, std::chrono::minutes(5));
    ASSERT_EQ(info->files.size(), 3u);
    // The files come in path order, which fixes the indexes used below: 0 is keep.rs, 1 is new.rs
    // and 2 is old.rs.
    EXPECT_EQ(info->touched_paths(), (std::vector<std::string>{"src/keep.rs", "src/new.rs", "src/old.rs"}));
    EXPECT_EQ(info->files[0].kind, FileChangeKind::Modified);
    // In the patch the second line reads "+--x"; only the leading plus sign may be taken off.
    EXPECT_EQ(info->files[0].added_lines, (std::vector<std::string>{"b", "--x"}));
    EXPECT_EQ(info->files[0].removed_lines, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(info->files[0].diff.starts_with("diff --git a/src/keep.rs b/src/keep.rs\n"));
    EXPECT_EQ(info->files[1].kind, FileChangeKind::Added);
    EXPECT_EQ(info->files[2].kind, FileChangeKind::Deleted);
    EXPECT_EQ(info->files[2].removed_lines, (std::vector<std::string>{"one", "two"}));

    // A commit with neither a message nor changes is read as a success with empty fields, not as
    // an error.
    auto empty = show_commit(repo.path(), repo.commit_all(""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->message, "");
    EXPECT_EQ(empty->subject, "");
    EXPECT_TRUE(empty->files.empty());

    // The name consists of allowed characters, so it passes the ref check and the error carries
    // git's own "fatal:" text.
    auto missing = show_commit(repo.path(), "deadbeefdeadbeef");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("config error: git show <deadbeefdeadbeef> failed: fatal: "))
        << missing.error().message();
}

// A git that hangs is killed at the deadline and fails that read.
TEST(CommitReader, AHungGitEndsAtTheDeadline) {
    TempDir dir;
    GitRepo repo(dir / "repo");
    auto const head = repo.commit_all("x");
    // Makes git show sleep for 20 seconds, far beyond the 300 ms that the call below allows.
    ravel::test::GitInterposer hang(dir / "interposer", {{" show ", "sleep 20", ""}});
    auto const started = std::chrono::steady_clock::now();
    auto r = show_commit(repo.path(), head, std::chrono::milliseconds(300));
    // Five seconds lies well between the two times: a slow machine still passes, but waiting for
    // the sleep to end does not. The steady clock keeps changes of the system time out of the
    // measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("config error: git show <" + head + "> failed: git timed out after 300ms"))
        << r.error().message();
}

TEST(CommitReader, RefusesSuspiciousRefsBeforeGitRuns) {
    // The wanted texts are compared as prefixes. "~" and "." are not allowed in a ref, which rules
    // out ranges such as main..dev but also tags such as v1.2. "-n" holds allowed characters only,
    // so it fails in the git step and not in the check.
    std::pair<std::string_view, std::string_view> const cases[] = {
        {"", "config error: empty commit hash"},
        {"HEAD~1", "config error: rejected suspicious git ref: \"HEAD~1\""},
        {"v1.2", "config error: rejected suspicious git ref: \"v1.2\""},
        {"main..dev", "config error: rejected suspicious git ref: \"main..dev\""},
        {"-n", "config error: git show <-n> failed: "},
    };
    TempDir dir;
    GitRepo repo(dir / "repo");
    for (auto const& [ref, want] : cases) {
        auto r = show_commit(repo.path(), ref);
        ASSERT_FALSE(r) << ref;
        EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
    }
    // Letters, digits, "-", "_" and "/" pass the check and reach git.
    EXPECT_TRUE(show_commit(repo.path(), "feature/x_1-a").error().message().starts_with(
        "config error: git show <feature/x_1-a> failed: "));
}

TEST(CommitReader, ParsesTheOutputForms) {
    // Hash, name, address and date take one line each, and the message follows. It ends in a line
    // of three spaces and then empty lines, to show that only the newlines at the end are trimmed.
    std::string const header = "abc\nAnn\nann@x\n2024-05-01T14:03:22+02:00\nsubject\n\nbody\n   \n\n";
    auto full = parse_show_output(header + "\n" + kEnd + "\n\n\n" +
                                  "diff --git a/src/x.rs b/src/x.rs\nindex 1..2 100644\n--- a/src/x.rs\n+++ b/src/x.rs\n"
                                  "@@ -1 +1 @@\n---old\n+++new\n-gone\n+here\n context\n"
                                  "diff --git \"a/sp ace\" \"b/sp ace\"\nrename from x\n");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->message, "subject\n\nbody\n   ");
    // 14:03:22 at an offset of +02:00 is 12:03:22 in UTC.
    EXPECT_EQ(full->authored_at, *parse_rfc3339("2024-05-01T12:03:22Z"));
    ASSERT_EQ(full->files.size(), 2u);
    EXPECT_EQ(full->files[0].path, "src/x.rs");
    EXPECT_EQ(full->files[0].added_lines, (std::vector<std::string>{"here"}));
    EXPECT_EQ(full->files[0].removed_lines, (std::vector<std::string>{"gone"}));
    EXPECT_EQ(full->files[1].path, "");
    // The kind is taken from the "rename from" line, so a file without any hunk still gets one.
    EXPECT_EQ(full->files[1].kind, FileChangeKind::Moved);

    // Without a patch the sentinel may follow the message directly, and only newlines come after
    // it.
    auto short_form = parse_show_output(header + kEnd + "\n\n");
    ASSERT_TRUE(short_form);
    EXPECT_TRUE(short_form->files.empty());

    // A message line made of the sentinel stays in the message: what follows
    // it cannot pass for the commit's patch.
    auto early = parse_show_output("abc\nA\na@x\n\nsubj\n" + kEnd + "\ndiff --git a/forged b/forged\n+x\n" + kEnd +
                                   "\n");
    ASSERT_TRUE(early);
    // The split is made at the second sentinel, so the first one and the diff text after it count
    // as message. The empty date line of this header is accepted.
    EXPECT_EQ(early->message, "subj\n" + kEnd + "\ndiff --git a/forged b/forged\n+x");
    EXPECT_TRUE(early->files.empty());
    auto early_full = parse_show_output("abc\nA\na@x\n\nsubj\n" + kEnd + "\ndiff --git a/forged b/forged\n+x\n" +
                                        kEnd + "\n\ndiff --git a/real b/real\n");
    ASSERT_TRUE(early_full);
    ASSERT_EQ(early_full->files.size(), 1u);
    // Only the patch after the later sentinel is read, which leaves one file and not two.
    EXPECT_EQ(early_full->files[0].path, "real");

    // A merge shows up as a combined diff, headed "diff --cc" instead of "diff --git", and
    // contributes no files.
    auto merge = parse_show_output(header + "\n" + kEnd + "\ndiff --cc file\n+ a\n");
    ASSERT_TRUE(merge);
    EXPECT_TRUE(merge->files.empty());

    // An empty date line is accepted above, but one with text that is not RFC 3339 fails the whole
    // read.
    EXPECT_EQ(parse_show_output("abc\nA\na@x\nyesterday\nm\n" + kEnd + "\n").error().message(),
              "config error: git show: bad timestamp \"yesterday\": input is not an RFC 3339 date-time");
    EXPECT_EQ(parse_show_output("\n" + kEnd + "\n").error().message(), "config error: git show: missing hash line");
    EXPECT_EQ(parse_show_output("no sentinel").error().message(),
              "config error: malformed git show output (no sentinel): \"no sentinel\"");
    // The error quotes at most 200 characters of the output, so 300 are cut and end in an
    // ellipsis.
    EXPECT_EQ(parse_show_output(std::string(300, 'x')).error().message(),
              "config error: malformed git show output (no sentinel): \"" + std::string(200, 'x') + "…\"");
    // The sentinel counts only with its newline. The date is bad as well, yet the error is about
    // the sentinel, so the split comes before the fields are read.
    EXPECT_TRUE(parse_show_output("abc\nA\na@x\nnot a date\n" + kEnd).error().message().starts_with(
        "config error: malformed git show output (no sentinel): "));
}

TEST(CommitReader, OptOutMarker) {
    // On a line of its own, with or without blanks around it, the marker also counts in capitals.
    // At the end of a subject the lower-case form counts and the one in capitals does not.
    std::pair<std::string, bool> const cases[] = {
        {"x\n\n[NO-RECALL]", true},   {"x\n  [no-recall]  ", true}, {"subject [no-recall]", true},
        {"subject [NO-RECALL]", false}, {"", false},                   {"[no recall]", false},
    };
    for (auto const& [message, marked] : cases) {
        CommitInfo info;
        info.message = message;
        EXPECT_EQ(info.has_no_recall_marker(), marked) << message;
    }
}

}  // namespace
}  // namespace ravel::recall
