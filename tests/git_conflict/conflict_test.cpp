/*
 * Drives the conflict-resolution and merge-conclusion calls against real temporary repositories. A
 * test makes a merge stop, takes a proof of the repository's state, and hands that proof to the
 * call that shows, resolves, continues or aborts. A proof describes one exact state, so it is
 * taken again after a step that changes the index or the files. Results are checked twice: in the
 * returned value or exact error text, and in what git and the disk hold afterwards. Refused or
 * failed calls must leave the conflict or the pending merge as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>

#include "core/temporary_files.h"
#include "git_conflict/conflict_resolution.h"
#include "git_conflict/merge_conclusion.h"
#include "json/json.h"
#include "support/file_modes.h"
#include "support/file_size_limit.h"
#include "support/git_scenarios.h"
#include "support/private_home.h"
#include "support/small_volume.h"

namespace ravel::test {
namespace {

using namespace git_conflict;
using git::GitErrorKind;

// Members are built in this order and destroyed in reverse: repo's initializer uses dir, and the
// private home has to outlive the repository work done under it.
struct ConflictTest : ::testing::Test {
    PrivateRavelthornHome home;  // the repository write lock stays out of the real home
    TempDir dir;
    GitRepo repo = committed_repo(dir / "repo", "seed.txt", "seed\n");

    // Reads the state afresh on each call, so two calls around a change give different proofs. It
    // needs a pending merge, because the proof is dereferenced even after the EXPECT has recorded
    // a failure.
    MergeConflictProof proof() {
        auto s = stable_conflict_state(repo.path());
        EXPECT_TRUE(s && s->proof);
        return *s->proof;
    }
    std::string head() { return repo.git({"rev-parse", "HEAD"}); }
};

TEST_F(ConflictTest, StateWithoutAndWithAMerge) {
    auto idle = stable_conflict_state(repo.path());
    ASSERT_TRUE(idle);
    // Comparing the dumped text pins the key order and shows that an idle repository writes proof
    // as null instead of leaving the key out.
    EXPECT_EQ(json::Writer<MergeConflictState>::write(*idle).dump(),
              R"({"inProgress":false,"kind":"none","conflictedFiles":[],"proof":null})");

    // By default git quotes and escapes a path with non-ASCII letters in its listings, so this
    // name shows that the plain path comes back.
    content_conflict(repo, "caf\u00e9 file.txt");
    auto s = stable_conflict_state(repo.path());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, "merge");
    EXPECT_EQ(s->conflicted_files, std::vector<std::string>{"caf\u00e9 file.txt"});
    ASSERT_TRUE(s->proof);
    // Git can't write a tree from an index with unmerged entries, so the field carries this marked
    // value while a conflict is open. The prefix goes away once everything is staged.
    EXPECT_TRUE(s->proof->state.index_tree_sha.starts_with("unmerged:"));
    EXPECT_EQ(s->proof->target_branch, "main");
    EXPECT_EQ(s->proof->merge_head_shas, std::vector<std::string>{repo.git({"rev-parse", "side"})});

    // A proof without targetBranch reads as a detached one.
    auto read = json::Reader<MergeConflictProof>::read(
        Json{{"state", json::Writer<git_changes::GitStateProof>::write(s->proof->state)}, {"mergeHeadShas", Json::array()}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->target_branch, std::nullopt);

    // The folder that holds the repository is not one itself, so this is the failure path and not
    // the idle state checked above.
    auto not_repo = stable_conflict_state(dir.path());
    ASSERT_FALSE(not_repo);
    EXPECT_EQ(not_repo.error().message, "Couldn't inspect the pending merge.");
}

TEST_F(ConflictTest, MergeHeadFileForms) {
    content_conflict(repo);
    auto id = repo.git({"rev-parse", "side"});
    auto other = repo.git({"rev-parse", "main"});
    // Blank lines, indentation, trailing spaces and the carriage return are dropped, and the order
    // of the ids is kept: these five lines give exactly two heads, side's and then main's.
    write_text(repo.path() / ".git" / "MERGE_HEAD", "\n  " + id + "  \r\n\n" + other + "\n");
    auto heads = merge_head_shas(repo.path());
    ASSERT_TRUE(heads);
    EXPECT_EQ(*heads, (std::vector<std::string>{id, other}));
    // A file with whitespace alone yields no id. That is an error and not an empty list, since a
    // pending merge has at least one head.
    write_text(repo.path() / ".git" / "MERGE_HEAD", " \n\t\n");
    auto blank = merge_head_shas(repo.path());
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "The pending merge changed. Refresh Git before continuing.");
}

TEST_F(ConflictTest, StagingAResolutionInvalidatesTheOldProof) {
    content_conflict(repo);
    auto old = proof();
    // The file still has its markers, so its text doesn't change. Staging alone replaces the three
    // unmerged entries with one ordinary entry, and that is enough to make the old proof stale.
    repo.git({"add", "c.txt"});
    auto r = verify_conflict_proof(repo.path(), old);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "The pending merge or its resolved files changed after review. Refresh Git and review it again.");
    EXPECT_TRUE(r.error().raw.starts_with("expected MergeConflictProof")) << r.error().raw;
    auto reordered = proof();
    // Repeats the first head, so the list is [a, a] where the repository has [a]. Heads are
    // compared with their count, not as a set.
    reordered.merge_head_shas.push_back(reordered.merge_head_shas.front());
    EXPECT_FALSE(verify_conflict_proof(repo.path(), reordered));
}

TEST(ConflictDecoding, BinaryProbeTruncationAndStages) {
    // The binary probe covers the first 8000 bytes. Index 7999 is the last byte inside it, so a
    // NUL there marks the file as binary; index 8000 is the first one outside and goes unnoticed.
    std::string nul_at_7999(8000, 'a');
    nul_at_7999[7999] = '\0';
    EXPECT_TRUE(decode_conflict_file(nul_at_7999).binary);
    std::string nul_at_8000(8001, 'a');
    nul_at_8000[8000] = '\0';
    EXPECT_FALSE(decode_conflict_file(nul_at_8000).binary);
    // The two-byte letter starts at offset kMaxConflictBytes - 1, so a cut at the limit would
    // split it. The text ends before the letter instead, one byte short of the limit.
    std::string big = std::string(kMaxConflictBytes - 1, 'x') + "\u00e9" + std::string(100000, 'y');
    auto d = decode_conflict_file(big);
    EXPECT_TRUE(d.truncated);
    EXPECT_EQ(d.text, std::string(kMaxConflictBytes - 1, 'x'));
    // The stage is the third field before the tab. A further tab belongs to the path, the line
    // without the expected fields is skipped, and "+3" reads as 3, so four lines give three
    // stages.
    EXPECT_EQ(conflict_stages("100644 aaa 1\tf\n100644 bbb 2\tf with\ttab\nbad line\n100644 ccc +3\tf\n"),
              (std::vector<int>{1, 2, 3}));
}

TEST_F(ConflictTest, VersionsAndLabels) {
    content_conflict(repo);
    auto v = conflict_file_versions(repo.path(), "c.txt", proof());
    ASSERT_TRUE(v) << v.error().message << v.error().raw;
    // The three sides are plain contents without markers. Only merged, which comes from the
    // working-tree file, has them.
    EXPECT_EQ(v->ours, "ours\n");
    EXPECT_EQ(v->theirs, "theirs\n");
    EXPECT_EQ(v->base, "base\n");
    ASSERT_TRUE(v->merged);
    EXPECT_NE(v->merged->find("<<<<<<<"), std::string::npos);
    EXPECT_EQ(v->ours_label, "main");
    EXPECT_EQ(v->theirs_label, "side");
    // Two different refusals: this path leaves the repository, while seed.txt further down is
    // inside it but has no conflict.
    auto outside = conflict_file_versions(repo.path(), "../c.txt", proof());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "That file isn't part of this project.");
    auto clean = conflict_file_versions(repo.path(), "seed.txt", proof());
    ASSERT_FALSE(clean);
    EXPECT_EQ(clean.error().message, "That file doesn't need resolving.");
}

// A conflicted file whose name is a pattern must resolve only itself: the
// user's unrelated edit of a matching file stays out of the merge.
TEST_F(ConflictTest, PatternLikeConflictedNamesResolveOnlyThemselves) {
    // Committed before the merge so that the later edit is a change to a tracked file. Read as a
    // git pattern, "*.md" would match this file too, and resolving could overwrite or stage the
    // edit.
    repo.write("notes.md", "notes\n");
    repo.commit_all("notes");
    content_conflict(repo, "*.md");
    repo.write("notes.md", "my unrelated uncommitted edit\n");
    auto p = proof();
    auto s = resolve_conflict_file(repo.path(), "*.md", "theirs", std::nullopt, p);
    ASSERT_TRUE(s) << s.error().message << s.error().raw;
    EXPECT_TRUE(s->conflicted_files.empty());
    EXPECT_EQ(read_text(repo.path() / "*.md"), "theirs\n");
    EXPECT_EQ(read_text(repo.path() / "notes.md"), "my unrelated uncommitted edit\n");
    // Lists what is staged against HEAD. The single line is the file literally named "*.md";
    // notes.md would appear here if its edit had been staged.
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "*.md");
}

TEST_F(ConflictTest, ResolutionsOfEveryKind) {
    modify_delete_conflict(repo);
    // In this conflict their side deleted the file, so taking "theirs" must remove it from the
    // disk and from the index, not write an empty file.
    auto deleted = resolve_conflict_file(repo.path(), "d.txt", "theirs", std::nullopt, proof());
    ASSERT_TRUE(deleted) << deleted.error().message << deleted.error().raw;
    EXPECT_FALSE(std::filesystem::exists(repo.path() / "d.txt"));
    EXPECT_EQ(repo.git({"ls-files", "d.txt"}), "");
    // Git won't start a merge while another is pending, so the first is ended before the second
    // conflict is set up on a branch with its own name.
    repo.git({"merge", "--abort"});

    content_conflict(repo, "c.txt", "side2");
    struct Case {
        std::string resolution;
        std::optional<std::string> content;
        std::string message;
    };
    // The resolution word is matched with its case, so "Ours" is refused. The size limit is
    // inclusive: one byte over is refused here, and exactly kMaxConflictBytes is saved below.
    Case const refusals[] = {
        {"Ours", std::nullopt, "Pick \"ours\", \"theirs\", or \"manual\"."},
        {"manual", std::nullopt, "Nothing to save - the edited content is missing."},
        {"manual", std::string(kMaxConflictBytes + 1, 'x'),
         "This resolution is too big to save here - keep one side, or resolve it in your editor."},
    };
    for (auto const& c : refusals) {
        // A refusal changes nothing, so the same conflict serves each case in turn.
        auto r = resolve_conflict_file(repo.path(), "c.txt", c.resolution, c.content, proof());
        ASSERT_FALSE(r) << c.resolution;
        EXPECT_EQ(r.error().message, c.message);
    }
    auto manual = resolve_conflict_file(repo.path(), "c.txt", "manual", std::string(kMaxConflictBytes, 'm'), proof());
    ASSERT_TRUE(manual) << manual.error().message;
    EXPECT_EQ(read_text(repo.path() / "c.txt").size(), kMaxConflictBytes);
    EXPECT_TRUE(manual->conflicted_files.empty());
    // Resolving the last file doesn't conclude the merge: a proof is still given, now with a real
    // tree id because the index has no unmerged entries left.
    ASSERT_TRUE(manual->proof);
    EXPECT_FALSE(manual->proof->state.index_tree_sha.starts_with("unmerged:"));
}

// The temporaries in a folder whose maker is gone.
std::size_t stranded_in(std::filesystem::path const& dir) {
    // Looks at the folder's direct entries only. Names that don't carry a maker are passed over,
    // and so is a temporary whose maker is still running.
    std::size_t n = 0;
    for (auto const& e : std::filesystem::directory_iterator(dir))
        if (auto maker = temporary_maker(e.path().filename().native()); maker && maker_gone(*maker)) ++n;
    return n;
}

// A hand-edited resolution killed while it is written (the process stopped by
// the system at an exact byte) leaves the conflicted file with its markers and
// the conflict open; the repeated resolution sweeps the temporary and saves.
TEST_F(ConflictTest, AResolutionKilledWhileItIsWrittenLeavesTheConflictedFile) {
    content_conflict(repo);
    std::string const conflicted = read_text(repo.path() / "c.txt");
    ASSERT_NE(conflicted.find("<<<<<<<"), std::string::npos);
    // The 150000 bytes are well past the 60000-byte limit below, so the process dies with the
    // write begun but not finished.
    std::string const resolved(150000, 'r');
    auto const before = proof();
    EXPECT_EQ(test::run_killed_past_file_size(
                  60000, [&] { (void)resolve_conflict_file(repo.path(), "c.txt", "manual", resolved, before); }),
              SIGXFSZ);
    // The conflicted file is untouched because the new text goes to a temporary beside it first.
    // That partial temporary is the one stranded file counted next.
    EXPECT_EQ(read_text(repo.path() / "c.txt"), conflicted);
    EXPECT_EQ(stranded_in(repo.path()), 1u);
    auto again = resolve_conflict_file(repo.path(), "c.txt", "manual", resolved, proof());
    ASSERT_TRUE(again) << again.error().message << again.error().raw;
    EXPECT_TRUE(again->conflicted_files.empty());
    // Compared inside EXPECT_TRUE so that a failure doesn't print 150000 characters.
    EXPECT_TRUE(read_text(repo.path() / "c.txt") == resolved);
    EXPECT_EQ(stranded_in(repo.path()), 0u);
}

// On a full disk the save fails with the system's text and the conflicted file
// stays as it was, still conflicted; a resolution keeps the file's mode, so
// git sees no mode change.
TEST(ConflictResolutionDisk, AFullDiskLeavesTheConflictedFileAndASaveKeepsTheMode) {
    // Builds its own home and repository instead of using the fixture, because the checkout has to
    // lie on the small volume that gets filled.
    PrivateRavelthornHome home;
    TempDir dir;
    SmallVolume volume(dir / "vol", 2 * 1024 * 1024);
    // Mounting a volume isn't possible on every machine, so the test is skipped there and says
    // why.
    if (!volume.mounted()) GTEST_SKIP() << volume.why_unmounted();
    GitRepo repo = committed_repo(volume.path() / "repo", "seed.txt", "seed\n");
    repo.write("run.sh", "base\n");
    ::chmod((repo.path() / "run.sh").c_str(), 0755);
    // The executable mode is committed in the base, before the branches part, so both sides carry
    // it and the conflict is about content alone.
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "side"});
    repo.write("run.sh", "theirs\n");
    repo.commit_all("side change");
    repo.git({"checkout", "-q", "main"});
    repo.write("run.sh", "ours\n");
    repo.commit_all("main change");
    (void)repo.try_git({"merge", "-q", "--no-edit", "side"});
    std::string const conflicted = read_text(repo.path() / "run.sh");
    auto proof = [&] { return *stable_conflict_state(repo.path())->proof; };

    // Leaves 8 KiB, far less than the 150000 bytes to be saved, so the write runs out of room.
    volume.fill_leaving(8 * 1024);
    auto full = resolve_conflict_file(repo.path(), "run.sh", "manual", std::string(150000, 'r'), proof());
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "Couldn't save the edited file.");
    EXPECT_EQ(full.error().raw, "No space left on device (os error 28)");
    EXPECT_EQ(read_text(repo.path() / "run.sh"), conflicted);
    EXPECT_EQ(stable_conflict_state(repo.path())->conflicted_files, std::vector<std::string>{"run.sh"});

    // Removing the filler frees the space, and the same conflict can then be resolved, which shows
    // that the failed save left it usable.
    std::filesystem::remove(volume.path() / "filler");
    auto saved = resolve_conflict_file(repo.path(), "run.sh", "manual", std::string("#!/bin/sh\n"), proof());
    ASSERT_TRUE(saved) << saved.error().message << saved.error().raw;
    EXPECT_EQ(test::mode_of(repo.path() / "run.sh"), 0755u);
    // The summary prints mode changes, creations and deletions but not edits, so empty output
    // means the staged file kept its mode.
    EXPECT_EQ(repo.git({"diff", "--cached", "--summary", "HEAD"}), "");
}

TEST_F(ConflictTest, AWorkingTreeLinkIsShownButNotHandEdited) {
    content_conflict(repo);
    std::filesystem::remove(repo.path() / "c.txt");
    // The link points at nothing. The file view must therefore show the link's own target text,
    // "elsewhere", and not try to read through it.
    std::filesystem::create_symlink("elsewhere", repo.path() / "c.txt");
    auto v = conflict_file_versions(repo.path(), "c.txt", proof());
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->merged, "elsewhere");
    // A hand edit is refused while the path is a link, and the link stays in place. Taking a whole
    // side is still allowed, as the end of the test shows.
    auto manual = resolve_conflict_file(repo.path(), "c.txt", "manual", std::string("text"), proof());
    ASSERT_FALSE(manual);
    EXPECT_EQ(manual.error().message, "Resolve this symbolic link in your editor, then refresh Source Control.");
    EXPECT_TRUE(std::filesystem::is_symlink(repo.path() / "c.txt"));
    EXPECT_TRUE(resolve_conflict_file(repo.path(), "c.txt", "theirs", std::nullopt, proof()));
    EXPECT_EQ(read_text(repo.path() / "c.txt"), "theirs\n");
}

TEST_F(ConflictTest, ContinueCommitsTheReviewedMerge) {
    content_conflict(repo);
    // With the conflict open nothing is committed, and the error lists the files that still need
    // resolving.
    auto unresolved = continue_merge(repo.path(), proof(), std::nullopt);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().kind, GitErrorKind::MergeConflict);
    EXPECT_EQ(unresolved.error().files, std::vector<std::string>{"c.txt"});

    // Both ids are recorded before the merge is concluded, because HEAD moves then and the old tip
    // is needed as the expected first parent.
    auto before = head();
    auto side = repo.git({"rev-parse", "side"});
    ASSERT_TRUE(resolve_conflict_file(repo.path(), "c.txt", "ours", std::nullopt, proof()));
    // The spaces around the message are trimmed: the commit's subject below is "merged side".
    auto r = continue_merge(repo.path(), proof(), std::string("  merged side  "));
    ASSERT_TRUE(r) << r.error().message << "\n" << r.error().raw;
    EXPECT_EQ(r->message, "Merge completed with the reviewed resolutions.");
    EXPECT_EQ(r->branch, "main");
    // Prints the subject and then the parents. The old tip of main comes first and the merged side
    // second, which is what makes this a merge into main.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s%n%P"}), "merged side\n" + before + " " + side);
    ASSERT_TRUE(r->undo);
    // The undo token holds the tip to go back to and the tip the merge made. head() is called
    // after the commit, so it gives the new one.
    EXPECT_EQ(*r->undo, (git::UndoToken{"merge", "main", before, std::nullopt, true, "main", head(), std::nullopt}));
    EXPECT_FALSE(stable_conflict_state(repo.path())->in_progress);
}

// The merge files as they stand ("(none)" for a missing one).
std::map<std::string, std::string> merge_files(GitRepo const& repo) {
    std::map<std::string, std::string> files;
    for (char const* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE", "MERGE_RR"}) {
        auto const path = repo.path() / ".git" / name;
        // The placeholder keeps a missing file apart from an empty one, which reads as "", so
        // comparing two maps also catches a file that appeared or vanished.
        files[name] = std::filesystem::exists(path) ? read_text(path) : std::string("(none)");
    }
    return files;
}

// The pending merge comes back as it was, rerere's MERGE_RR with it (git's
// commit had its resolutions recorded there).
TEST_F(ConflictTest, AHookThatChangesTheMergeIsRolledBack) {
    // Must be set before the merge, since git writes MERGE_RR when the conflict arises. The check
    // on merge_before further down makes sure it did.
    repo.git({"config", "rerere.enabled", "true"});
    content_conflict(repo);
    ASSERT_TRUE(resolve_conflict_file(repo.path(), "c.txt", "theirs", std::nullopt, proof()));
    repo.write("hooked.txt", "h\n");
    // The hook runs inside git's commit and stages one more file, so the commit's tree differs
    // from the reviewed one although git itself reports success.
    install_hook(repo, "pre-commit", "git add hooked.txt\n");
    auto reviewed = proof();
    auto before = head();
    auto index_before = read_text(repo.path() / ".git" / "index");
    auto const merge_before = merge_files(repo);
    ASSERT_NE(merge_before.at("MERGE_RR"), "(none)");
    auto r = continue_merge(repo.path(), reviewed, std::string("m"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "A Git hook changed the reviewed merge. The commit was rolled back and the pending merge was restored for "
              "review.")
        << r.error().raw;
    EXPECT_EQ(head(), before);
    // Compares the index byte by byte, which is stricter than comparing trees: the file itself
    // must be put back, not an equivalent one rebuilt.
    EXPECT_EQ(read_text(repo.path() / ".git" / "index"), index_before);
    EXPECT_EQ(merge_files(repo), merge_before);
    auto again = stable_conflict_state(repo.path());
    ASSERT_TRUE(again && again->in_progress);
}

// On a detached HEAD the rollback moves HEAD itself, and a concluded merge
// names no branch.
TEST_F(ConflictTest, DetachedMergesRollBackAndConcludeOnHead) {
    repo.write("c.txt", "base\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "side"});
    repo.write("c.txt", "theirs\n");
    repo.commit_all("side change");
    repo.git({"checkout", "-q", "--detach", "main"});
    repo.write("c.txt", "ours\n");
    // This commit is on the detached HEAD alone. No branch points at it, so a rollback that moved
    // a branch instead of HEAD would not bring it back.
    repo.commit_all("detached change");
    (void)repo.try_git({"merge", "-q", "--no-edit", "side"});
    ASSERT_TRUE(resolve_conflict_file(repo.path(), "c.txt", "ours", std::nullopt, proof()));
    auto reviewed = proof();
    EXPECT_EQ(reviewed.target_branch, std::nullopt);
    auto before = head();
    repo.write("hooked.txt", "h\n");
    install_hook(repo, "pre-commit", "git add hooked.txt\n");
    auto r = continue_merge(repo.path(), reviewed, std::string("m"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GitErrorKind::StalePreview);
    EXPECT_EQ(head(), before);
    // With -q this exits with 1 when HEAD is not a symbolic ref, so the rollback left HEAD
    // detached and didn't attach it to a branch.
    EXPECT_EQ(repo.try_git({"symbolic-ref", "-q", "HEAD"}).code, 1);

    // With the hook gone the commit matches what was reviewed, and the restored merge can be
    // concluded on a new proof.
    std::filesystem::remove(repo.path() / ".git" / "hooks" / "pre-commit");
    std::filesystem::remove(repo.path() / "hooked.txt");
    auto done = continue_merge(repo.path(), proof(), std::nullopt);
    ASSERT_TRUE(done) << done.error().message << "\n" << done.error().raw;
    EXPECT_EQ(done->branch, std::nullopt);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^1"}), before);
}

TEST_F(ConflictTest, AnOctopusMergeConcludesWithEveryHeadAsAParent) {
    // Each branch adds a file of its own on top of main, so the heads merge without a conflict;
    // git's octopus strategy refuses merges that need manual resolution.
    for (std::string branch : {"one", "two"}) {
        repo.git({"checkout", "-q", "-b", branch, "main"});
        repo.write(branch + ".txt", branch + "\n");
        repo.commit_all(branch);
    }
    repo.git({"checkout", "-q", "main"});
    // Stops before the commit with two ids in MERGE_HEAD. A merge that never had a conflict is
    // pending and concluded the same way.
    repo.git({"merge", "-q", "--no-ff", "--no-commit", "one", "two"});
    auto reviewed = proof();
    ASSERT_EQ(reviewed.merge_head_shas.size(), 2u);
    auto before = head();
    auto r = continue_merge(repo.path(), reviewed, std::nullopt);
    ASSERT_TRUE(r) << r.error().message << "\n" << r.error().raw;
    // The parents follow the order of the heads in the proof, after the old tip.
    EXPECT_EQ(repo.git({"show", "-s", "--format=%P", "HEAD"}),
              before + " " + reviewed.merge_head_shas[0] + " " + reviewed.merge_head_shas[1]);
}

TEST_F(ConflictTest, ARejectedCommitRestoresThePendingMerge) {
    content_conflict(repo);
    ASSERT_TRUE(resolve_conflict_file(repo.path(), "c.txt", "ours", std::nullopt, proof()));
    // A failing commit-msg hook makes git refuse the commit, so here HEAD never moves, unlike the
    // case where a finished commit has to be rolled back.
    install_hook(repo, "commit-msg", "exit 1\n");
    auto reviewed = proof();
    auto r = continue_merge(repo.path(), reviewed, std::string("m"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Git couldn't finish the merge. Your reviewed index was restored.");
    // The proof taken before the attempt still holds, so the whole proven state came back and the
    // user can try again without a new review.
    EXPECT_TRUE(verify_conflict_proof(repo.path(), reviewed));
}

TEST_F(ConflictTest, AbortNeedsACurrentProof) {
    content_conflict(repo);
    auto reviewed = proof();
    auto stale = reviewed;
    // Only the branch name differs; the heads and the state still match. That alone must stop the
    // abort.
    stale.target_branch = "elsewhere";
    auto refused = abort_merge_guarded(repo.path(), stale);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::filesystem::exists(repo.path() / ".git" / "MERGE_HEAD"));
    auto r = abort_merge_guarded(repo.path(), reviewed);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->message, "Merge aborted \u2014 the pre-merge checkout was restored.");
    // Aborting restores the files and the index but doesn't move HEAD, so the reported id is the
    // current tip.
    EXPECT_EQ(r->new_sha, head());
    EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git" / "MERGE_HEAD"));
}

// git's own index lock (the user's git at work in the checkout): a hand-edited
// resolution refuses before it saves, the conflicted file and the lock stay.
TEST_F(ConflictTest, GitsOwnIndexLockRefusesAHandEditedResolution) {
    content_conflict(repo);
    std::string const conflicted = read_text(repo.path() / "c.txt");
    auto const lock = repo.path() / ".git" / "index.lock";
    // The mere presence of this file makes git treat the index as locked, so empty content is
    // enough. Reading the state doesn't need the lock, and proof() still works below.
    write_text(lock, "");
    auto r = resolve_conflict_file(repo.path(), "c.txt", "manual", std::string("resolved\n"), proof());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Couldn't save the edited file.");
    EXPECT_NE(r.error().raw.find("index.lock"), std::string::npos) << r.error().raw;
    EXPECT_EQ(read_text(repo.path() / "c.txt"), conflicted);
    EXPECT_TRUE(std::filesystem::exists(lock));
    std::filesystem::remove(lock);
    // The same resolution goes through once the lock is gone, so the earlier refusal came from the
    // lock alone.
    auto saved = resolve_conflict_file(repo.path(), "c.txt", "manual", std::string("resolved\n"), proof());
    ASSERT_TRUE(saved) << saved.error().message << saved.error().raw;
    EXPECT_EQ(read_text(repo.path() / "c.txt"), "resolved\n");
}

}  // namespace
}  // namespace ravel::test
