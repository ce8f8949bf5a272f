/*
 * Runs previews and discards of single paths against real repositories, and checks the recovery
 * that settles a discard interrupted halfway. A test usually takes a preview, disturbs the
 * checkout, then hands the preview's proof, and for an untracked file its target identity, to the
 * discard. The outcome is judged by error message, file content and what is left in the checkout
 * and the private folders. Interruptions come either from killing the writer at a chosen git
 * command or from a pending intent built by hand and passed straight to the recovery. Table cases
 * often share the fixture's repository, so each has to bring its file into a known state first or
 * put it back afterwards.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "git_changes/discard.h"
#include "support/git_interposer.h"
#include "support/git_scenarios.h"
#include "support/killed_write.h"
#include "support/private_home.h"
#include "support/private_write_folders.h"
#include "support/checkout_state.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

using namespace git_changes;
using git::GitErrorKind;

// Members are built in the order written and destroyed in reverse, and that order matters: the
// private home stands before any repository exists, and dir must come before folders and repo,
// which both live inside it.
struct DiscardTest : ::testing::Test {
    PrivateRavelthornHome home;  // the repository write lock stays out of the real home
    TempDir dir;
    PrivateWriteFolders folders{dir / "private"};
    GitRepo repo = committed_repo(dir / "repo");

    // The entries of the checkout's top folder, .git aside.
    std::vector<std::string> top_entries() const {
        std::vector<std::string> names;
        // The iterator also returns names that start with a dot, so a private folder left in the
        // checkout shows up here and breaks the exact comparisons in the tests.
        for (auto const& e : std::filesystem::directory_iterator(repo.path()))
            if (e.path().filename() != ".git") names.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting lets the tests compare against a literal list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(DiscardTest, UntrackedFilesAndLinksAreDeletedOnlyWithTheirIdentity) {
    repo.write("empty.txt", "");
    ::symlink("nowhere", (repo.path() / "dangling").c_str());
    // Both entries go through the same three calls. The two refused ones come first and reuse the
    // proof and identity of the third, so its success also shows that a refusal neither removes
    // the entry nor uses up the proof.
    for (std::string path : {"empty.txt", "dangling"}) {
        auto preview = discard_git_path_preview(repo.path(), path);
        ASSERT_TRUE(preview) << preview.error().message;
        ASSERT_TRUE(preview->target_identity);
        // A reference into preview, which has to outlive the three calls below.
        auto const& id = *preview->target_identity;
        if (path == "empty.txt") {
            EXPECT_EQ(id.file_type, DiscardTargetFileType::RegularFile);
            EXPECT_EQ(id.byte_length, 0u);
            EXPECT_EQ(id.content_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        } else {
            EXPECT_EQ(id.file_type, DiscardTargetFileType::Symlink);
            // A link's length is that of its target text, not of a file behind it: "nowhere" has 7
            // characters. The target doesn't exist, so reading through the link could not give a
            // length at all.
            EXPECT_EQ(id.byte_length, 7u);
        }
        auto unconfirmed = discard_git_path(repo.path(), path, false, preview->proof, id);
        ASSERT_FALSE(unconfirmed);
        EXPECT_EQ(unconfirmed.error().message, "Confirm that you want to permanently delete this untracked file.");
        auto no_identity = discard_git_path(repo.path(), path, true, preview->proof, std::nullopt);
        ASSERT_FALSE(no_identity);
        EXPECT_EQ(no_identity.error().raw, "discard confirmation omitted expected_target_identity");
        auto done = discard_git_path(repo.path(), path, true, preview->proof, id);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(done->message, "Discarded changes in " + path + ".");
        // symlink_status looks at the entry itself. A plain exists() follows the link and would
        // report the dangling one as gone even while it still stood.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(repo.path() / path)));
    }
}

TEST_F(DiscardTest, AModeChangeGitCannotSeeStillRefusesTheDelete) {
    repo.write("u.txt", "data");
    ::chmod((repo.path() / "u.txt").c_str(), 0644);
    // Git records only whether a file is executable, so going from 0644 to 0600 leaves its view of
    // u.txt unchanged. The proof alone can't notice that; the identity, which is passed along with
    // it, has to.
    auto preview = discard_git_path_preview(repo.path(), "u.txt");
    ASSERT_TRUE(preview);
    ::chmod((repo.path() / "u.txt").c_str(), 0600);
    auto r = discard_git_path(repo.path(), "u.txt", true, preview->proof, preview->target_identity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "The untracked file changed after you reviewed it. Refresh Git and confirm the current file before deleting "
              "it.");
    EXPECT_TRUE(std::filesystem::exists(repo.path() / "u.txt"));

    // Now the content changes too, from 4 to 5 bytes. Proof and identity are both out of date, and
    // the stale proof is the one reported, which tells this refusal apart from the one above.
    repo.write("u.txt", "data+");
    r = discard_git_path(repo.path(), "u.txt", true, preview->proof, preview->target_identity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kStaleProofMessage);
}

TEST_F(DiscardTest, TrackedChangesReturnToTheIndexVersion) {
    // Sets up three different versions: "one\n" in the commit, "staged\n" in the index and the
    // longer text in the working tree. Only with all three distinct does the final content show
    // which one the discard went back to.
    repo.write("a.txt", "staged\n");
    repo.git({"add", "a.txt"});
    repo.write("a.txt", "staged and more\n");
    auto preview = discard_git_path_preview(repo.path(), "a.txt");
    ASSERT_TRUE(preview);
    EXPECT_FALSE(preview->untracked);
    // Tracked files carry no identity, because their old content can be had from the index. That
    // is why the discard below succeeds with confirmation false and no identity.
    EXPECT_FALSE(preview->target_identity);
    auto r = discard_git_path(repo.path(), "a.txt", false, preview->proof, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_text(repo.path() / "a.txt"), "staged\n");
    // The file now equals the index, but the index still differs from the commit. The refusal
    // shows that the staged change survived and that a staged change alone is nothing to discard
    // here.
    auto only_staged = discard_git_path_preview(repo.path(), "a.txt");
    ASSERT_FALSE(only_staged);
    EXPECT_EQ(only_staged.error().message, "Only unstaged working-tree changes can be discarded here.");
}

// Each kind of tracked working-tree change goes back to the index's version,
// put in place in exchange for the file the review saw.
TEST_F(DiscardTest, EachKindOfTrackedChangeReturnsToTheIndex) {
    repo.write("run.sh", "#!/bin/sh\n");
    ::chmod((repo.path() / "run.sh").c_str(), 0755);
    ::symlink("a.txt", (repo.path() / "link").c_str());
    repo.commit_all("kinds");
    // change makes the unstaged edit and check looks at the result. The lambdas capture by
    // reference, so the table is valid only while top and the fixture are.
    struct Case {
        char const* path;
        std::function<void()> change;
        std::function<void()> check;
    };
    auto const top = repo.path();
    Case const cases[] = {
        {"a.txt", [&] { std::filesystem::remove(top / "a.txt"); },
         [&] { EXPECT_EQ(read_text(top / "a.txt"), "one\n"); }},
        {"run.sh", [&] { write_text(top / "run.sh", "#!/bin/sh\nexit 1\n"); },
         [&] {
             EXPECT_EQ(read_text(top / "run.sh"), "#!/bin/sh\n");
             // Content alone would not reveal a replacement written without the executable bit, so
             // the mode from the index is checked separately.
             EXPECT_NE(std::filesystem::status(top / "run.sh").permissions() & std::filesystem::perms::owner_exec,
                       std::filesystem::perms::none);
         }},
        {"link",
         [&] {
             std::filesystem::remove(top / "link");
             ::symlink("elsewhere", (top / "link").c_str());
         },
         [&] { EXPECT_EQ(std::filesystem::read_symlink(top / "link"), "a.txt"); }},
    };
    // The cases run one after another in the same repository without a reset. Each discard must
    // restore its own path fully, or the empty status expected after the loop fails.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        c.change();
        auto preview = discard_git_path_preview(repo.path(), c.path);
        ASSERT_TRUE(preview) << preview.error().message;
        auto r = discard_git_path(repo.path(), c.path, false, preview->proof, std::nullopt);
        ASSERT_TRUE(r) << r.error().message << "\n" << r.error().raw;
        c.check();
    }
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    // The exact list also rules out a temporary copy beside the files, whatever its name.
    EXPECT_EQ(top_entries(), (std::vector<std::string>{"a.txt", "link", "run.sh"}));
    EXPECT_EQ(folders.write_records(), 0u);
}

// The editor saves the file again after the review, right before the discard
// acts: the save stays, the discard refuses, nothing else is left behind.
TEST_F(DiscardTest, AFileSavedAgainAfterTheReviewIsKept) {
    // One way for the user's save to get in between review and discard; the two flags choose what
    // was reviewed and on which side of git's write the save lands.
    struct Case {
        char const* name;
        bool deleted_before_review;  // the reviewed change is the file's deletion
        bool after_git_wrote_the_index_version;
    };
    Case const cases[] = {
        {"saved before git wrote the index version", false, false},
        {"saved after git wrote the index version", false, true},
        {"made again where the review saw it deleted", true, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.deleted_before_review)
            std::filesystem::remove(repo.path() / "a.txt");
        else
            repo.write("a.txt", "reviewed\n");
        auto preview = discard_git_path_preview(repo.path(), "a.txt");
        ASSERT_TRUE(preview) << preview.error().message;
        // A shell command for the interposer to run. The doubled backslash leaves \n for printf to
        // turn into a newline, and the path stands in single quotes, so it must not contain one
        // itself.
        std::string const save = "printf 'saved again\\n' > '" + (repo.path() / "a.txt").string() + "'";
        // A step names a git command, then what runs before it, then what runs after it. With at
        // false the save goes in ahead of checkout-index; with at true it goes in behind it, when
        // the index's version is written but a.txt has yet to be exchanged.
        auto const at = c.after_git_wrote_the_index_version;
        // The same moment for git's own restore and for the exchange.
        test::GitInterposer editor(dir / "interposer" / c.name, {{"restore --worktree", save, ""},
                                                                 {"checkout-index", at ? "" : save, at ? save : ""}});
        auto r = discard_git_path(repo.path(), "a.txt", false, preview->proof, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, GitErrorKind::StalePreview);
        EXPECT_EQ(r.error().message, kStaleProofMessage);
        // Neither the index's "one\n" nor the reviewed text may stand here: the newest save wins,
        // also where the review had seen no file at all.
        EXPECT_EQ(read_text(repo.path() / "a.txt"), "saved again\n");
        EXPECT_EQ(top_entries(), std::vector<std::string>{"a.txt"});
        EXPECT_EQ(folders.write_records(), 0u);
        // Brings a.txt back to "one\n" so that the next case starts from an unchanged file.
        repo.git({"checkout", "--", "a.txt"});
    }
}

// Killed at any step of a discard, the next start finds the file as before
// or as after it, never a private copy left beside it.
TEST_F(DiscardTest, ADiscardCutShortByACrashEndsBeforeOrAfter) {
    // Where the writer dies, given as interposer steps, and the content the recovery must arrive
    // at.
    struct Case {
        char const* name;
        std::vector<test::GitInterposer::Step> steps;
        std::string file;  // a.txt after the recovery
    };
    std::string const save = "printf 'saved again\\n' > '" + (repo.path() / "a.txt").string() + "'";
    // Before the exchange a.txt still holds "reviewed\n", so the recovery keeps it. After the
    // exchange "one\n" stands and stays. In the last case the exchange took out "saved again\n"
    // instead of the reviewed file, and since the writer died before it could notice, the recovery
    // has to put that save back.
    Case const cases[] = {
        {"killed after git wrote the index version", {{"checkout-index", "", test::kKillWriter}}, "reviewed\n"},
        {"killed after the exchange", {{"hash-object", test::kKillWriter, ""}}, "one\n"},
        {"killed after exchanging a file saved again",
         {{"checkout-index", save, ""}, {"hash-object", test::kKillWriter, ""}},
         "saved again\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have ended with "one\n", which equals the index and would give the
        // preview nothing to discard.
        repo.write("a.txt", "reviewed\n");
        auto preview = discard_git_path_preview(repo.path(), "a.txt");
        ASSERT_TRUE(preview) << preview.error().message;
        {
            // The inner block confines the killing steps to the discard; the recovery after it
            // needs its git commands to run through.
            test::GitInterposer crash(dir / "interposer-crash" / c.name, c.steps);
            EXPECT_TRUE(test::killed_while_running(
                [&] { (void)discard_git_path(repo.path(), "a.txt", false, preview->proof, std::nullopt); }));
        }
        // The discard and git's index lock it held.
        auto report = git::recover_interrupted_writes(
            {{"discardPath", recover_interrupted_discard}, {std::string(git::kOwnedLockIntent), git::recover_owned_lock}});
        EXPECT_EQ(report.settled, 2u) << report.describe();
        EXPECT_EQ(read_text(repo.path() / "a.txt"), c.file);
        EXPECT_EQ(top_entries(), std::vector<std::string>{"a.txt"});
        EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git" / "index.lock"));
        EXPECT_EQ(folders.write_records(), 0u);
    }
}

// A discard of a.txt cut short (before the index's version was noted, once
// it was exchanged with the reviewed file), then one of the user's acts,
// beside plain git's twin (`git restore` run or not at the same point, then
// the same act): the next start ends with the files and the index as the
// twin's, and logs how it ended: finished where the version it wrote stands,
// taken back where nothing of it did, and left with the user's file named
// where the user wrote one since. A second start does nothing.
TEST_F(DiscardTest, ADiscardCutShortEndsAsTheUsersActsLeaveIt) {
    // The two points of interruption: after checkout-index has written the index's version to its
    // private place, and after that version has changed places with a.txt.
    enum class Cut { BeforeNoted, Exchanged };
    // Adds to whatever the file holds at that moment, so the result depends on the cut:
    // "reviewed\nmine\n" before the exchange, "one\nmine\n" after it. The twin must be at the same
    // point for the two to match.
    auto const append = [](GitRepo const& r, std::string const& file) {
        r.write(file, read_text(r.path() / file) + "mine\n");
    };
    // One thing a user might do between the crash and the next start. writes_it is true only where
    // a.txt itself gets new content; git add reads the file and changes the index, so it counts as
    // false.
    struct Act {
        char const* name;
        std::function<void(GitRepo const&)> act;
        bool writes_it;  // the act writes a.txt anew
    };
    std::vector<Act> const acts = {
        {"no act", [](GitRepo const&) {}, false},
        {"an edit of the file", [&](GitRepo const& r) { append(r, "a.txt"); }, true},
        {"an edit of another file", [&](GitRepo const& r) { append(r, "b.txt"); }, false},
        {"git add of the file", [](GitRepo const& r) { r.git({"add", "a.txt"}); }, false},
        {"git add -N of a new file",
         [](GitRepo const& r) {
             // add -N enters the path in the index without its content. The index thus changes
             // after the crash while a.txt doesn't, and the recovery must keep that entry.
             r.write("n.txt", "new\n");
             r.git({"add", "-N", "n.txt"});
         },
         false},
    };
    // What has to agree between the repository and its twin: index entries with mode, blob and
    // stage, the files, and git's own verdict on both. The named keys show which of them differs
    // when a comparison fails.
    auto const held = [](GitRepo const& r) {
        return std::map<std::string, std::string>{{"index", r.git({"ls-files", "-s"})},
                                                  {"files", files_of(r.path())},
                                                  {"status", r.git({"status", "--porcelain", "--untracked-files=all"})}};
    };
    int n = 0;
    // Two cuts with five acts each give ten rows. n runs from 1 to 10 and names each row's own
    // folders and repositories, so nothing carries over from one row to the next.
    for (Cut const cut : {Cut::BeforeNoted, Cut::Exchanged})
        for (auto const& a : acts) {
            SCOPED_TRACE(fmt::format("{}, then {}", cut == Cut::BeforeNoted ? "cut before its version was noted"
                                                                            : "cut once exchanged",
                                     a.name));
            ++n;
            PrivateWriteFolders const row_folders(dir / "rows" / std::to_string(n));
            GitRepo const r = committed_repo(dir / "discards" / std::to_string(n));
            GitRepo const twin = committed_repo(dir / "twins" / std::to_string(n));
            // Both repositories get the same commits and the same edit, so any later difference
            // comes from the discard or its recovery.
            for (auto const* each : {&r, &twin}) {
                each->write("b.txt", "b\n");
                each->commit_all("b");
                each->write("a.txt", "reviewed\n");
            }
            auto preview = discard_git_path_preview(r.path(), "a.txt");
            ASSERT_TRUE(preview) << preview.error().message;
            GitInterposer::Step const step = cut == Cut::BeforeNoted
                                                 ? GitInterposer::Step{"checkout-index", "", kKillWriter}
                                                 : GitInterposer::Step{"hash-object", kKillWriter, ""};
            {
                GitInterposer crash(dir / "interposer" / std::to_string(n), {step});
                EXPECT_TRUE(killed_while_running(
                    [&] { (void)discard_git_path(r.path(), "a.txt", false, preview->proof, std::nullopt); }));
            }
            // After the exchange a.txt already holds the index's version, which is what git
            // restore gives the twin. At the earlier cut the twin keeps "reviewed\n", since the
            // discard had not touched a.txt yet.
            if (cut == Cut::Exchanged) twin.git({"restore", "--worktree", "a.txt"});
            // git's index lock the dead discard held, removed as git's refusal
            // tells the user to once no git runs.
            std::filesystem::remove(r.path() / ".git" / "index.lock");
            // The act runs before the recovery and so meets the state the crash left, as a user's
            // would.
            a.act(r);
            a.act(twin);

            // Has to exist before the first recovery, whose closing message is looked up in it at
            // the end of the row.
            WarningCapture const log(WarningCapture::From::Information);
            auto const recover = [] {
                return git::recover_interrupted_writes({{"discardPath", recover_interrupted_discard},
                                                        {std::string(git::kOwnedLockIntent), git::recover_owned_lock}});
            };
            auto const first = recover();
            EXPECT_EQ(first.failed + first.later, 0u) << first.describe();
            EXPECT_EQ(row_folders.write_records(), 0u);
            // Nothing left to settle means the first run cleared its record; otherwise each start
            // would act on the same file again.
            EXPECT_EQ(recover().settled, 0u);
            EXPECT_EQ(held(r), held(twin));
            EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "index.lock"));
            // writes_it is asked first, because a new text from the user overrides either cut.
            // Without one, the cut decides: git add after the exchange ends as finished, while git
            // add at the earlier cut ends as taken back, even though the index now holds
            // "reviewed\n" as well.
            std::string const ended = a.writes_it            ? "it is left as it stands; the user's changes are kept "
                                                               "as the user has them: a.txt (written since)"
                                      : cut == Cut::Exchanged ? "it is finished: a.txt holds the index's version"
                                                              : "it is taken back: a.txt holds the file the discard was "
                                                                "to replace again";
            EXPECT_NE(log.text().find(ended), std::string::npos) << log.text();
        }
}

// A tracked file a crash left set aside where the file system has no
// exchange (the file moved to its private place, the index's version still
// waiting beside it): the next start ends with the index's version, or with
// the user's text where that version is gone, never with neither.
TEST_F(DiscardTest, AFileACrashLeftSetAsideEndsWithTheIndexVersionOrTheUsersText) {
    struct Case {
        char const* name;
        bool index_version_waits;
        std::string file;  // a.txt after the recovery
    };
    Case const cases[] = {{"the index's version waits", true, "one\n"},
                          {"the index's version is gone", false, "reviewed\n"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        repo.write("a.txt", "reviewed\n");
        // Only establishes that a.txt counts as a change that can be discarded. The proof itself
        // goes nowhere, as the intent below is put together by hand.
        auto const proof = discard_git_path_preview(repo.path(), "a.txt");
        ASSERT_TRUE(proof) << proof.error().message;
        // Taken while the reviewed text is still at a.txt; the rename below moves it away. The
        // intent uses this blob to say which content was reviewed.
        auto const blob = repo.git({"hash-object", "a.txt"});
        auto const folder = repo.path() / ".ravelthorn-discard-left";
        write_text(folder / "a.txt", "one\n");  // the index's version, as checkout-index wrote it
        struct stat st {};
        // The stamp describes the index's version, so it must be read before that file is removed
        // in the second case. The intent then refers to a file the recovery can't find.
        ASSERT_EQ(::lstat((folder / "a.txt").c_str(), &st), 0);
        // From here on a.txt is missing from the checkout, and the reviewed text exists only in
        // the private folder.
        std::filesystem::rename(repo.path() / "a.txt", folder / "a.txt.old");
        if (!c.index_version_waits) std::filesystem::remove(folder / "a.txt");
        git::PendingIntent intent;
        intent.kind = "discardPath";
        intent.repository = repo.path();
        // The stamp's time is whole seconds times 1000000000 plus the nanoseconds, so 2 s and 5 ns
        // give 2000000005. The seconds are widened to 64 bits first, as the product would not fit
        // in 32.
        intent.details = Json{{"kind", "restore"},
                              {"path", "a.txt"},
                              {"target", (repo.path() / "a.txt").string()},
                              {"folder", folder.string()},
                              {"replacement", "a.txt"},
                              {"reviewed", {{"mode", "100644"}, {"blob", blob}}},
                              {"stamp",
                               {{"device", static_cast<std::uint64_t>(st.st_dev)},
                                {"inode", static_cast<std::uint64_t>(st.st_ino)},
                                {"size", static_cast<std::uint64_t>(st.st_size)},
                                {"mtimeNs", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                                st.st_mtim.tv_nsec}}}};
        auto settled = recover_interrupted_discard(intent);
        ASSERT_TRUE(settled) << settled.error();
        EXPECT_EQ(read_text(repo.path() / "a.txt"), c.file);
        // Also shows that the private folder is gone, since its name would be listed too.
        EXPECT_EQ(top_entries(), std::vector<std::string>{"a.txt"});
        repo.git({"checkout", "--", "a.txt"});
    }
}

// git's own index lock (the user's commit waiting in its editor): the discard
// of a tracked or an untracked file refuses as git's restore does, and
// changes neither the file nor the lock.
TEST_F(DiscardTest, GitsOwnIndexLockRefusesTheDiscard) {
    repo.write("a.txt", "changed\n");
    repo.write("u.txt", "untracked\n");
    auto const lock = repo.path() / ".git" / "index.lock";
    // The length is given because the text contains zero bytes: without it the string would end
    // after the four letters, while all 12 bytes are needed for the comparison below.
    std::string const gits_own = std::string("DIRC\0\0\0\2\0\0\0\0", 12);
    write_text(lock, gits_own);
    struct Case {
        char const* path;
        char const* message;
    };
    Case const cases[] = {{"a.txt", "Couldn't discard the selected working-tree changes."},
                          {"u.txt", "Couldn't delete the untracked file."}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        std::string const before = read_text(repo.path() / c.path);
        auto preview = discard_git_path_preview(repo.path(), c.path);
        ASSERT_TRUE(preview) << preview.error().message;
        // Confirmation, proof and identity are all passed as the preview gave them, which leaves
        // the lock as the only ground for refusing.
        auto r = discard_git_path(repo.path(), c.path, true, preview->proof, preview->target_identity);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, GitErrorKind::Unknown);
        EXPECT_EQ(r.error().message, c.message);
        // The message for the user stays general; the lock is named only in the raw text.
        EXPECT_NE(r.error().raw.find("index.lock"), std::string::npos) << r.error().raw;
        EXPECT_EQ(read_text(repo.path() / c.path), before);
        EXPECT_EQ(read_text(lock), gits_own);
    }
    EXPECT_EQ(top_entries(), (std::vector<std::string>{"a.txt", "u.txt"}));
    EXPECT_EQ(folders.write_records(), 0u);
}

// An untracked file a crash left set aside: deleted when it is the confirmed
// one, back under its name otherwise.
TEST_F(DiscardTest, AnUntrackedFileACrashLeftAsideIsSettled) {
    // The identity comes from a file that is removed again before the cases start. The first case
    // sets aside a newly written file with the same content, and that still has to count as the
    // confirmed one.
    repo.write("u.txt", "confirmed");
    auto const confirmed = discard_target_identity(repo.path(), "u.txt");
    ASSERT_TRUE(confirmed);
    std::filesystem::remove(repo.path() / "u.txt");
    struct Case {
        char const* name;
        std::string aside;  // the content of what waits in the private folder
        bool back;          // u.txt stands again afterwards
    };
    Case const cases[] = {{"the confirmed file", "confirmed", false}, {"a file saved again", "saved again", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const folder = repo.path() / ".ravelthorn-discard-left";
        // The intent names the folder but not this file, so the recovery has to find it from the
        // folder alone.
        write_text(folder / "entry", c.aside);
        git::PendingIntent intent;
        intent.kind = "discardPath";
        intent.repository = repo.path();
        intent.details = Json{{"kind", "delete"},
                              {"path", "u.txt"},
                              {"target", (repo.path() / "u.txt").string()},
                              {"folder", folder.string()},
                              {"identity", json::write(*confirmed)}};
        auto settled = recover_interrupted_discard(intent);
        ASSERT_TRUE(settled) << settled.error();
        // The folder goes in both cases, whether its file was deleted or moved back.
        EXPECT_FALSE(std::filesystem::exists(folder));
        EXPECT_EQ(std::filesystem::exists(repo.path() / "u.txt"), c.back);
        if (c.back) {
            EXPECT_EQ(read_text(repo.path() / "u.txt"), c.aside);
        }
        // Frees the name for the next case. Where u.txt was not put back, remove merely returns
        // false.
        std::filesystem::remove(repo.path() / "u.txt");
    }
}

TEST_F(DiscardTest, LinkedDirectoriesOutsideAndConflictsAreRefused) {
    TempDir outside;
    // The path out/secret.txt reads as if it lay inside the repository, but its first part is a
    // link to another folder. A check on the text of the path alone would let it through.
    write_text(outside / "secret.txt", "s");
    ::symlink(outside.path().c_str(), (repo.path() / "out").c_str());
    auto r = discard_target_identity(repo.path(), "out/secret.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The selected file is outside this repository.");

    content_conflict(repo);
    // The refusal already comes with the preview, so a conflicted file never yields a proof to
    // discard it with.
    auto c = discard_git_path_preview(repo.path(), "c.txt");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, GitErrorKind::MergeConflict);
}

TEST_F(DiscardTest, IndexEntryModes) {
    repo.write("x.sh", "#!/bin/sh\n");
    ::chmod((repo.path() / "x.sh").c_str(), 0755);
    ::symlink("a.txt", (repo.path() / "link").c_str());
    repo.commit_all("more");
    // Executable or not, a file counts as regular; a link is an index entry too but doesn't.
    EXPECT_TRUE(index_entry_is_regular_file(repo.path(), "a.txt").value());
    EXPECT_TRUE(index_entry_is_regular_file(repo.path(), "x.sh").value());
    EXPECT_FALSE(index_entry_is_regular_file(repo.path(), "link").value());
    // A path the index doesn't have gives a plain false rather than an error, so this answer alone
    // can't tell a missing entry from a link.
    EXPECT_FALSE(index_entry_is_regular_file(repo.path(), "absent").value());
}

}  // namespace
}  // namespace ravel::test
