#include <gtest/gtest.h>

#include <algorithm>

#include "git/git_runner.h"
#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "git_write/git_write_fixture.h"
#include "git_write/merge.h"
#include "git_write/undo.h"
#include "handover/branch_move.h"
#include "handover/merge_guards.h"
#include "support/git_interposer.h"
#include "support/git_scenarios.h"
#include "support/held_user_git.h"
#include "support/killed_write.h"
#include "support/racing_user.h"

namespace ravel::test {
namespace {

using git::GitErrorKind;
using git_write::merge_branch;
using git_write::merge_branch_preview;
using git_write::MergeRequest;

struct Merge : GitWriteFixture {
    MergeRequest reviewed(std::string const& source) { return reviewed_in(path, source); }

    static MergeRequest reviewed_in(std::filesystem::path const& checkout, std::string const& source) {
        auto p = merge_branch_preview(checkout, source);
        EXPECT_TRUE(p) << p.error().message;
        if (!p) return {};
        return MergeRequest{source, p->target_branch, p->source_sha, p->target_sha, std::nullopt};
    }

    // A checkout on main for a merge the user races: "other" at the base,
    // "clash" adding t.txt, "topic" adding t.txt and changing s.txt, and a
    // commit on main after them.
    struct RacedMerge {
        GitRepo repo;
        std::string main, other, clash;
    };
    static RacedMerge raced_merge(std::filesystem::path const& where) {
        GitRepo r(where);
        r.write("a.txt", "one\n");
        r.write("s.txt", "s\n");
        r.commit_all("base");
        r.git({"branch", "other"});
        r.git({"switch", "-q", "-c", "clash"});
        r.write("t.txt", "clash\n");
        std::string const clash = r.commit_all("clash");
        r.git({"switch", "-q", "-c", "topic", "main"});
        r.write("t.txt", "topic\n");
        r.write("s.txt", "topic s\n");
        r.commit_all("topic");
        r.git({"switch", "-q", "main"});
        r.write("a.txt", "main\n");
        std::string const main = r.commit_all("main work");
        std::string const other = r.git({"rev-parse", "other"});
        return RacedMerge{std::move(r), main, other, clash};
    }
};

TEST_F(Merge, PreviewOfTheOwnBranchIsUpToDate) {
    auto p = merge_branch_preview(path, "main");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->up_to_date);
    EXPECT_TRUE(p->fast_forward);
    EXPECT_FALSE(p->will_conflict);
    EXPECT_EQ(p->files_changed, 0u);
    EXPECT_EQ(p->fork_sha, p->source_sha);
    EXPECT_EQ(p->target_sha, p->source_sha);
}

TEST_F(Merge, PreviewPredictsConflictsWithoutGitsMessages) {
    feature("topic", "a.txt", "theirs\n");
    repo.write("a.txt", "ours\n");
    repo.commit_all("ours");
    auto p = merge_branch_preview(path, "topic");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->will_conflict);
    EXPECT_EQ(p->conflict_files, std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(p->fast_forward);
    EXPECT_EQ(p->commits_brought, 1u);
    EXPECT_EQ(status(), "");
}

TEST_F(Merge, PreviewRunsNoMergeDriverTheRepositoryNames) {
    auto const canary = dir / "CANARY";
    repo.write(".gitattributes", "*.txt merge=evil\n");
    repo.commit_all("attributes");
    repo.git({"config", "merge.evil.driver", "touch '" + canary.string() + "'; false"});
    struct Case {
        char const* name;
        std::string theirs, ours;
        bool conflict;  ///< as git's own text merge finds it
    };
    std::vector<Case> const cases = {
        {"one line changed on both sides", "one\nTWO\nthree\n", "one\n2\nthree\n", true},
        {"different lines changed", "ONE\ntwo\nthree\n", "one\ntwo\nTHREE\n", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        (void)repo.try_git({"branch", "-q", "-D", "topic"});
        auto const base = head();
        feature("topic", "a.txt", c.theirs);
        repo.write("a.txt", c.ours);
        repo.commit_all("ours");
        auto p = merge_branch_preview(path, "topic");
        ASSERT_TRUE(p) << p.error().message;
        EXPECT_EQ(p->will_conflict, c.conflict);
        EXPECT_EQ(p->conflict_files, c.conflict ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{});
        auto legacy = handover::read_legacy_merge_tree_conflicts(path, p->target_sha, p->source_sha);
        ASSERT_TRUE(legacy) << legacy.error().message();
        EXPECT_EQ(legacy->conflict, c.conflict);
        EXPECT_FALSE(std::filesystem::exists(canary));
        EXPECT_EQ(status(), "");
        repo.git({"reset", "-q", "--hard", base});
    }
    // The merge the user asks for runs the repository's driver as git does.
    (void)repo.try_git({"branch", "-q", "-D", "topic"});
    feature("topic", "a.txt", cases[0].theirs);
    repo.write("a.txt", cases[0].ours);
    repo.commit_all("ours");
    (void)merge_branch(path, reviewed("topic"));
    EXPECT_TRUE(std::filesystem::exists(canary));
}

// Conflicted names that git quotes in a plain listing, or that a trim would
// change, are named as they stand; bytes that are not UTF-8 show as U+FFFD.
TEST_F(Merge, PreviewNamesConflictedFilesAsTheyStand) {
    struct Case {
        std::string name, shown;
    };
    std::vector<Case> const cases = {
        {" lead.txt", " lead.txt"},
        {"trail.txt ", "trail.txt "},
        {"tab\tx.txt", "tab\tx.txt"},
        {"nl\nx.txt", "nl\nx.txt"},
        {"quo\"te.txt", "quo\"te.txt"},
        {"back\\slash.txt", "back\\slash.txt"},
        {"caf\u00e9.txt", "caf\u00e9.txt"},
        {"lat\xe9.txt", "lat\ufffd.txt"},
        {"   ", "   "},
    };
    for (auto const& c : cases) repo.write(c.name, "base\n");
    repo.commit_all("odd names");
    repo.git({"switch", "-q", "-c", "topic"});
    for (auto const& c : cases) repo.write(c.name, "theirs\n");
    repo.commit_all("theirs");
    repo.git({"switch", "-q", "main"});
    for (auto const& c : cases) repo.write(c.name, "ours\n");
    repo.commit_all("ours");

    auto p = merge_branch_preview(path, "topic");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_TRUE(p->will_conflict);
    EXPECT_EQ(p->files_changed, cases.size());
    auto shown = p->conflict_files;
    std::ranges::sort(shown);
    std::vector<std::string> expected;
    for (auto const& c : cases) expected.push_back(c.shown);
    std::ranges::sort(expected);
    EXPECT_EQ(shown, expected);
}

TEST_F(Merge, PreviewRefusals) {
    repo.git({"switch", "-q", "--orphan", "empty"});
    auto e = error_of(merge_branch_preview(path, "main"));
    EXPECT_EQ(e.kind, GitErrorKind::DetachedHead);
    EXPECT_EQ(e.message, "The destination checkout has no commit to merge into.");
    repo.git({"switch", "-q", "main"});
    repo.git({"switch", "-q", "--detach"});
    EXPECT_EQ(error_of(merge_branch_preview(path, "main")).message,
              "Switch the destination checkout to a branch before previewing a merge.");
    EXPECT_EQ(error_of(merge_branch_preview(path, "nope")).message, "Branch \"nope\" no longer exists.");
}

TEST_F(Merge, MergesWithACommitAndUndoesBackToThePreviewedHead) {
    auto source = feature("topic", "b.txt", "b\n");
    auto before = head();
    auto r = merge_branch(path, reviewed("topic"));
    ASSERT_TRUE(r) << r.error().message << " " << r.error().raw;
    EXPECT_EQ(r->message, "Merged \"topic\" into \"main\".");
    EXPECT_NE(*r->new_sha, source);  // --no-ff even where a fast-forward would do
    EXPECT_EQ(repo.git({"rev-list", "--parents", "-n1", "HEAD"}).size(), 3 * 40 + 2);
    ASSERT_TRUE(r->undo);
    EXPECT_EQ(r->undo->prev_sha, before);
    auto undone = git_write::undo_git_op(path, *r->undo);
    ASSERT_TRUE(undone) << undone.error().message;
    EXPECT_EQ(undone->new_sha, before);
    EXPECT_FALSE(undone->undo);
}

TEST_F(Merge, StaleOrMissingReviewRefusesBeforeMerging) {
    feature("topic", "b.txt", "b\n");
    auto req = reviewed("topic");
    auto before = head();
    struct Case {
        char const* name;
        MergeRequest request;
        std::string message;
        std::string raw;
    };
    auto no_target_sha = req;
    no_target_sha.expected_target_sha.reset();
    auto moved = req;
    moved.expected_source_sha = std::string(40, '0');
    std::vector<Case> cases = {
        {"missing destination commit", no_target_sha, "Refresh the merge preview before merging.",
         "The reviewed destination commit was missing."},
        {"source moved", moved,
         "The source or destination received new commits after the preview. Refresh and review the merge again.", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = error_of(merge_branch(path, c.request));
        EXPECT_EQ(e.kind, GitErrorKind::StalePreview);
        EXPECT_EQ(e.message, c.message) << e.raw;
        if (!c.raw.empty()) {
            EXPECT_EQ(e.raw, c.raw);
        }
        EXPECT_EQ(head(), before);
    }
}

TEST_F(Merge, DirtyCheckoutAndAlreadyMerged) {
    repo.git({"branch", "same"});
    repo.write("a.txt", "dirty\n");
    auto e = error_of(merge_branch(path, reviewed("same")));
    EXPECT_EQ(e.kind, GitErrorKind::DirtyTree);  // the dirty check comes before the count
    EXPECT_EQ(e.files, std::vector<std::string>{"a.txt"});
    repo.git({"checkout", "--", "a.txt"});
    auto r = merge_branch(path, reviewed("same"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "Branch \"same\" is already merged into \"main\".");
    EXPECT_FALSE(r->undo);
}

TEST_F(Merge, ConflictsPauseTheMergeAndTheNextOneIsRefused) {
    feature("topic", "a.txt", "theirs\n");
    repo.write("a.txt", "ours\n");
    repo.commit_all("ours");
    auto e = error_of(merge_branch(path, reviewed("topic")));
    EXPECT_EQ(e.kind, GitErrorKind::MergeConflict);
    EXPECT_EQ(e.message, "Some changes overlap and need a careful merge.");
    EXPECT_EQ(e.files, std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(std::filesystem::exists(path / ".git" / "MERGE_HEAD"));
    auto again = MergeRequest{"topic", "main", std::string(), std::string(), std::nullopt};
    EXPECT_EQ(error_of(merge_branch(path, again)).message,
              "A merge is still being resolved. Finish or abort it before saving another checkpoint.");
}

// Where the repository has a hook git runs during a merge, the merge is git
// merge's own, in the checkout: pre-merge-commit sees the merge in the index,
// prepare-commit-msg and commit-msg its message, post-merge the merged files.
// A hook's refusal leaves the merge as git leaves it, paused with MERGE_HEAD
// and the merged index and files, for the user to finish or abort; the next
// merge is refused until then.
TEST_F(Merge, TheRepositorysMergeHooksSeeGitMergesOwnMerge) {
    auto const seen = dir / "seen";
    struct Case {
        char const* name;
        char const* hook;
        std::string body;
        std::string refusal;  // in the raw text; empty: merged
        std::string subject;  // of the merge commit
    };
    std::vector<Case> const cases = {
        {"pre-merge-commit refuses", "pre-merge-commit", "echo not now >&2; exit 1", "not now", ""},
        {"commit-msg refuses", "commit-msg", "echo bad message >&2; exit 1", "bad message", ""},
        {"pre-merge-commit sees the merge in the index", "pre-merge-commit",
         "git show :b.txt > '" + seen.string() + "'", "", "Merge branch 'refs/heads/topic'"},
        {"commit-msg rewrites the message", "commit-msg", "echo 'Merge topic, checked' > \"$1\"", "",
         "Merge topic, checked"},
        {"post-merge sees the merged files", "post-merge", "cat b.txt > '" + seen.string() + "'", "",
         "Merge branch 'refs/heads/topic'"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / "cases" / c.name);
        r.write("a.txt", "one\n");
        std::string const base = r.commit_all("base");
        r.git({"switch", "-q", "-c", "topic"});
        r.write("b.txt", "b\n");
        r.commit_all("topic");
        r.git({"switch", "-q", "main"});
        install_hook(r, c.hook, c.body + "\n");
        std::filesystem::remove(seen);
        auto p = merge_branch_preview(r.path(), "topic");
        ASSERT_TRUE(p) << p.error().message;
        MergeRequest const request{"topic", p->target_branch, p->source_sha, p->target_sha, std::nullopt};
        auto merged = merge_branch(r.path(), request);
        if (!c.refusal.empty()) {
            auto const e = error_of(merged);
            EXPECT_EQ(e.kind, GitErrorKind::MergeConflict);
            EXPECT_EQ(e.message,
                      "Git paused before completing the merge. Review or abort the pending merge before continuing.");
            EXPECT_NE(e.raw.find(c.refusal), std::string::npos) << e.raw;
            EXPECT_EQ(r.git({"rev-parse", "main"}), base);
            EXPECT_EQ(r.git({"rev-parse", "MERGE_HEAD"}), p->source_sha);
            EXPECT_EQ(r.git({"status", "--porcelain"}), "A  b.txt");
            EXPECT_EQ(error_of(merge_branch(r.path(), request)).message,
                      "A merge is still being resolved. Finish or abort it before saving another checkpoint.");
            r.git({"merge", "--abort"});
            EXPECT_EQ(r.git({"status", "--porcelain"}), "");
            continue;
        }
        ASSERT_TRUE(merged) << merged.error().message << " " << merged.error().raw;
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "MERGE_HEAD"));
        EXPECT_EQ(r.git({"status", "--porcelain"}), "");
        EXPECT_EQ(r.git({"log", "-1", "--format=%s", "main"}), c.subject);
        EXPECT_EQ(r.git({"rev-parse", "main"}), merged->new_sha.value_or(""));
        EXPECT_EQ(r.git({"rev-parse", "ORIG_HEAD"}), base);
        if (std::string_view(c.name).find("sees") != std::string_view::npos) {
            EXPECT_EQ(read_text(seen), "b\n");
        }
        // Its undo takes the checkout back to the commit before the merge.
        ASSERT_TRUE(merged->undo);
        auto const undone = git_write::undo_git_op(r.path(), *merged->undo);
        ASSERT_TRUE(undone) << undone.error().message << " " << undone.error().raw;
        EXPECT_EQ(r.git({"rev-parse", "main"}), base);
        EXPECT_EQ(r.git({"status", "--porcelain"}), "");
    }
}

// The notes' folder is the application's own: where a link stands in its
// place, before the merge or put there while git merges, nothing is written
// through it and nothing in the folder it names is removed. The merge is
// refused before git runs, or git stops at its next point as at a hook's
// refusal.
TEST_F(Merge, NotesAreNeverWrittenOrSweptThroughALinkInTheirFoldersPlace) {
    namespace fs = std::filesystem;
    fs::path const folder = folders.data() / "git-merge-notes";
    fs::path const elsewhere = dir / "elsewhere";
    fs::path const moved = folders.data() / "moved-notes";
    std::string const orphan = "00000000-0000-4000-8000-000000000000.merge-notes";
    for (bool const while_git_merges : {false, true}) {
        SCOPED_TRACE(while_git_merges ? "a link put there while git merges" : "a link there before the merge");
        GitRepo const r(dir / "links" / (while_git_merges ? "during" : "before"));
        feature_to_merge(r);
        for (auto const& gone : {folder, elsewhere, moved}) fs::remove_all(gone);
        fs::create_directories(elsewhere);
        fs::permissions(elsewhere, fs::perms::owner_all);
        write_text(elsewhere / orphan, "not the sweep's to take\n");
        fs::permissions(elsewhere / orphan, fs::perms::owner_read | fs::perms::owner_write);
        if (while_git_merges) {
            // After the notes of pre-merge-commit, before those of its next point.
            install_hook(r, "pre-merge-commit",
                         "mv '" + folder.string() + "' '" + moved.string() + "' && ln -s '" + elsewhere.string() +
                             "' '" + folder.string() + "'\n");
        } else {
            install_hook(r, "pre-merge-commit", "exit 0\n");
            fs::create_directories(folders.data());
            fs::create_directory_symlink(elsewhere, folder);
        }
        std::string const reviewed = r.git({"rev-parse", "HEAD"});
        auto const before = r.git({"status", "--porcelain"});
        auto const e = error_of(merge_branch(r.path(), reviewed_in(r.path(), "feature")));
        std::string const said = folder.string() + " is a symbolic link";
        EXPECT_NE(e.raw.find(said), std::string::npos) << e.raw;
        EXPECT_EQ(r.git({"rev-parse", "HEAD"}), reviewed);
        if (while_git_merges) {
            EXPECT_EQ(e.kind, GitErrorKind::MergeConflict);
            EXPECT_EQ(e.message,
                      "Git paused before completing the merge. Review or abort the pending merge before continuing.");
            EXPECT_NE(e.raw.find("couldn't note what the merge has written for its recovery"), std::string::npos);
            EXPECT_EQ(r.git({"rev-parse", "MERGE_HEAD"}), r.git({"rev-parse", "feature"}));
        } else {
            EXPECT_EQ(e.message, "Couldn't record the Git write before starting it. Nothing was changed.");
            EXPECT_EQ(r.git({"status", "--porcelain"}), before);
            EXPECT_FALSE(fs::exists(r.path() / ".git" / "MERGE_HEAD"));
        }
        // Nothing was written in the folder the link names, and nothing there removed.
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(elsewhere)) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{orphan});
        EXPECT_EQ(read_text(elsewhere / orphan), "not the sweep's to take\n");
        EXPECT_EQ(write_records(), 0u);
    }
}

// Where the user's configuration signs commits, the merge commit is signed
// as git merge signs it; a signature that cannot be made makes no merge.
TEST_F(Merge, AMergeCommitIsSignedWhereTheConfigurationSaysSo) {
    struct Case {
        char const* name;
        std::string program;  // the signing program's script
        bool merged;
    };
    std::vector<Case> const cases = {
        {"the signature is made",
         "cat > /dev/null\necho '[GNUPG:] SIG_CREATED D 1 8 00 0 X' >&2\n"
         "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nfake\\n-----END PGP SIGNATURE-----\\n'\n",
         true},
        {"the signing program fails", "echo no key >&2\nexit 1\n", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / "cases" / c.name);
        r.write("a.txt", "one\n");
        std::string const base = r.commit_all("base");
        r.git({"switch", "-q", "-c", "topic"});
        r.write("b.txt", "b\n");
        r.commit_all("topic");
        r.git({"switch", "-q", "main"});
        auto const program = dir / (std::string(c.name) + ".sh");
        write_text(program, "#!/bin/sh\n" + c.program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        r.git({"config", "commit.gpgsign", "true"});
        r.git({"config", "gpg.program", program.string()});
        auto p = merge_branch_preview(r.path(), "topic");
        ASSERT_TRUE(p) << p.error().message;
        auto merged = merge_branch(r.path(), MergeRequest{"topic", p->target_branch, p->source_sha, p->target_sha,
                                                         std::nullopt});
        EXPECT_EQ(r.git({"status", "--porcelain"}), "");
        if (!c.merged) {
            EXPECT_EQ(error_of(merged).message,
                      "Couldn't bring in \"topic\". The destination was restored; nothing was committed.");
            EXPECT_EQ(r.git({"rev-parse", "main"}), base);
            continue;
        }
        ASSERT_TRUE(merged) << merged.error().message << " " << merged.error().raw;
        EXPECT_NE(r.git({"cat-file", "commit", "main"}).find("gpgsig -----BEGIN PGP SIGNATURE-----"), std::string::npos);
    }
}

// A repository that has git merge check the merged commit's signature gets
// git's own merge, which refuses an unsigned source and changes nothing.
TEST_F(Merge, AMergeThatMustCheckTheSourcesSignatureIsGitsOwn) {
    feature("topic", "b.txt", "b\n");
    auto const before = head();
    repo.git({"config", "merge.verifySignatures", "true"});
    auto const e = error_of(merge_branch(path, reviewed("topic")));
    EXPECT_EQ(e.message, "Couldn't bring in \"topic\". The destination was restored; nothing was committed.");
    EXPECT_NE(e.raw.find("GPG signature"), std::string::npos) << e.raw;
    EXPECT_EQ(head(), before);
    EXPECT_EQ(status(), "");
}

// The user acts in a terminal at each step of a merge with no conflict: its
// commit is made off the checkout, and the branch moves to it only from the
// reviewed commit with the files following, so a merge on anything but the
// reviewed branch at the reviewed commits is never made, what the user did
// stays, and the answer says what moved.
TEST_F(Merge, AMergeOnAnotherStateThanTheReviewedOneIsNeverMade) {
    std::string const move_in = "update-ref -m merge refs/heads/topic";
    struct Case {
        char const* name;
        std::string step;    // the merge's git command the user acts around
        std::string before;  // shell, in the checkout, right before it
        std::string after;   // right after it
        std::string message;  // empty: merged
        std::string branch;  // checked out at the end
        bool user_commits_on_main = false;
        bool moved_back = false;  // main moved to the merge and straight back
        std::string status;
        git::GitErrorKind kind = git::GitErrorKind::StalePreview;
        std::string pre_merge_commit;  // the repository's hook of that name, where the user acts instead
    };
    std::string const to_other =
        "The merge target changed to \"other\" after the preview. Refresh and review the merge again.";
    std::string const new_commits =
        "The source or destination received new commits after the preview. Refresh and review the merge again.";
    std::vector<Case> const cases = {
        {"a switch to another branch while the pre-merge-commit hook runs", "", "", "", to_other, "other", false, false,
         "", git::GitErrorKind::StalePreview, "switch -q other"},
        {"a switch to another branch before the merge tree", "merge-tree", "\"$real\" switch -q other", "", to_other,
         "other"},
        {"a switch to a branch where the merge conflicts", "merge-tree", "\"$real\" switch -q clash", "",
         "The merge target changed to \"clash\" after the preview. Refresh and review the merge again.", "clash"},
        {"a switch to another branch before the commit", "commit-tree", "\"$real\" switch -q other", "", to_other,
         "other"},
        // While the branch moves, the merge holds git's index lock: git
        // refuses the user's switch or commit, as beside any running git.
        {"a switch to another branch before the branch moves", move_in, "\"$real\" switch -q other", "", "", "main"},
        {"a switch to another branch right after the branch moved", move_in, "", "\"$real\" switch -q other", "",
         "main"},
        {"a commit of another file right after the branch moved", move_in, "",
         "printf mine > a.txt && \"$real\" commit -q -m mine -- a.txt", "", "main", false, false, " M a.txt"},
        {"a commit on the destination", "commit-tree", "\"$real\" commit -q --allow-empty -m mine", "", new_commits,
         "main", true},
        {"a commit on the source", "commit-tree",
         "\"$real\" update-ref refs/heads/topic $(\"$real\" commit-tree -p topic -m more 'topic^{tree}')", "",
         new_commits, "main"},
        {"a new file where the merge puts one", move_in, "printf saved > t.txt", "",
         "Commit or discard the destination checkout's uncommitted files before merging.", "main", false, true,
         "?? t.txt", git::GitErrorKind::DirtyTree},
        {"a save of a file the merge changes", move_in, "printf saved > s.txt", "",
         "Commit or discard the destination checkout's uncommitted files before merging.", "main", false, true,
         " M s.txt", git::GitErrorKind::DirtyTree},
        {"a save of a file the merge leaves alone", move_in, "printf saved > a.txt", "", "", "main", false, false,
         " M a.txt"},
        {"a commit on top right after the merge", "maintenance run --auto", "", "\"$real\" commit -q --allow-empty -m mine", "",
         "main", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const [r, main, other, clash] = raced_merge(dir / "cases" / c.name);
        MergeRequest const request = reviewed_in(r.path(), "topic");
        if (!c.pre_merge_commit.empty())
            install_hook(r, "pre-merge-commit", user_git(r.path(), c.pre_merge_commit) + "\n");
        std::expected<git::GitOpResult, git::GitOpError> merged;
        if (c.step.empty()) {
            merged = merge_branch(r.path(), request);
        } else {
            GitInterposer user(dir / "interposer" / c.name,
                               {{c.step, c.before.empty() ? "" : in_checkout(r.path(), c.before),
                                 c.after.empty() ? "" : in_checkout(r.path(), c.after)}});
            merged = merge_branch(r.path(), request);
            EXPECT_TRUE(std::filesystem::exists(dir / "interposer" / c.name / "step-0"));
        }
        EXPECT_EQ(r.git({"symbolic-ref", "--short", "HEAD"}), c.branch);
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "MERGE_HEAD"));
        EXPECT_EQ(r.try_git({"status", "--porcelain"}).out, c.status.empty() ? "" : c.status + "\n");
        EXPECT_EQ(r.git({"rev-parse", "other"}), other);
        EXPECT_EQ(r.git({"rev-parse", "clash"}), clash);
        if (c.message.empty()) {
            ASSERT_TRUE(merged) << merged.error().message << " " << merged.error().raw;
            EXPECT_EQ(merged->message, "Merged \"topic\" into \"main\".");
            EXPECT_EQ(r.git({"rev-parse", c.user_commits_on_main ? "main^" : "main"}), merged->new_sha.value_or(""));
            EXPECT_EQ(r.git({"rev-parse", merged->new_sha.value_or("") + "^1"}), main);
            EXPECT_EQ(read_text(r.path() / "t.txt"), "topic\n");
            continue;
        }
        auto const e = error_of(merged);
        EXPECT_EQ(e.kind, c.kind) << e.raw;
        EXPECT_EQ(e.message, c.message) << e.raw;
        // No merge of topic is left on any branch; one never was there unless
        // it went straight back.
        EXPECT_EQ(r.git({"rev-list", "--merges", "--all"}), "");
        for (auto const* branch : {"main", "other", "clash"})
            if (!c.moved_back || std::string_view(branch) != "main") {
                EXPECT_EQ(r.git({"log", "-g", "--format=%gs", std::string("refs/heads/") + branch}).find("merge"),
                          std::string::npos)
                    << branch;
            }
        // The user's own commit, and their file, stay.
        EXPECT_EQ(r.git({"rev-parse", c.user_commits_on_main ? "main^" : "main"}), main);
        if (c.kind == git::GitErrorKind::DirtyTree) {
            auto const saved = c.status.substr(3);
            EXPECT_EQ(read_text(r.path() / saved), "saved");
            EXPECT_EQ(e.files, std::vector<std::string>{saved});
        }
    }
}

// A git of the user's that wrote the index before the merge's branch move
// locked the checkout, and moves HEAD only after: a switch, a commit or a
// reset of theirs held after its index and before its ref (at a hook of its
// own), as one waiting for HEAD's lock stands. The move reads the index under
// git's index lock, as git merge does, finds it is not the reviewed tree and
// refuses with the checkout untouched; no file of the merge lands on the
// branch the user switched to, and the user's git then ends as it would have
// alone.
TEST_F(Merge, AUsersGitThatWroteTheIndexBeforeTheMoveIsRefusedNotCarriedAlong) {
    struct Case {
        char const* name;
        std::string before;  // shell in the checkout right before the user's git
        std::string git;
        HeldUserGit::Hold hold;
        std::string head;              // what HEAD names at the end
        bool on_a_commit_of_theirs;    // HEAD at the user's new commit on main (else at "other")
        std::string status;            // at the end
        std::vector<std::string> files;  // the uncommitted files the refusal names
    };
    std::vector<Case> const cases = {
        {"a switch to a new branch from another", "", "switch -q -c new other",
         {"reference-transaction", "committed", "refs/heads/new"}, "refs/heads/new", false, "", {"a.txt"}},
        {"a commit of a file staged after the review", "printf mine > m.txt && \"$real\" add m.txt",
         "commit -q -m mine", {"pre-commit", "", ""}, "refs/heads/main", true, "", {"m.txt"}},
        {"a reset to another branch", "", "reset -q other", {"reference-transaction", "committed", "ORIG_HEAD"},
         "refs/heads/main", false, " M a.txt", {"a.txt"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const [r, main, other, clash] = raced_merge(dir / "cases" / c.name);
        MergeRequest const request = reviewed_in(r.path(), "topic");
        HeldUserGit const user(dir / "user" / c.name, r.path(), c.git, c.hold);
        std::expected<git::GitOpResult, git::GitOpError> merged;
        {
            // Once the merge has made its commit, before its move.
            std::string action = c.before.empty() ? user.start() : c.before + "\n" + user.start();
            GitInterposer window(dir / "interposer" / c.name, {{"commit-tree", in_checkout(r.path(), action), ""}});
            merged = merge_branch(r.path(), request);
        }
        ASSERT_TRUE(user.held()) << "the user's git never reached its hook: " << user.stderr_text();
        auto const e = error_of(merged);
        EXPECT_EQ(e.kind, GitErrorKind::DirtyTree) << e.raw;
        EXPECT_EQ(e.message, "Commit or discard the destination checkout's uncommitted files before merging.");
        EXPECT_EQ(e.files, c.files);
        EXPECT_EQ(user.finish(), 0) << user.stderr_text();

        EXPECT_EQ(r.git({"rev-parse", "--symbolic-full-name", "HEAD"}), c.head);
        if (c.on_a_commit_of_theirs) {
            EXPECT_EQ(r.git({"rev-parse", "HEAD^"}), main);
            EXPECT_EQ(r.git({"log", "-1", "--format=%s"}), "mine");
        } else {
            EXPECT_EQ(r.git({"rev-parse", "HEAD"}), other);
        }
        EXPECT_EQ(r.try_git({"status", "--porcelain"}).out, c.status.empty() ? "" : c.status + "\n");
        EXPECT_FALSE(std::filesystem::exists(r.path() / "t.txt"));
        EXPECT_EQ(read_text(r.path() / "s.txt"), "s\n");
        EXPECT_EQ(r.git({"rev-list", "--merges", "--all"}), "");
        // ORIG_HEAD is the user's reset's own, or none: the merge wrote none.
        EXPECT_EQ(r.try_git({"rev-parse", "-q", "--verify", "ORIG_HEAD"}).out,
                  c.git.starts_with("reset") ? main + "\n" : "");
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "index.lock"));
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "HEAD.lock"));
        EXPECT_EQ(write_records(), 0u);
    }
}

// The application killed between the merge commit and the branch move, or
// inside the move: at the next start the checkout is as before the merge, or
// holds the whole merge with its files, and nothing blocks the next merge.
TEST_F(Merge, AMergeKilledOnItsWayIsWholeOrNotMadeAtTheNextStart) {
    struct Case {
        char const* name;
        std::string step;  // the merge's git command right after which it dies
        bool merged;       // the next start finds the merge made
    };
    std::vector<Case> const cases = {
        {"killed right after its commit was made", "commit-tree", false},
        {"killed after the branch moved, before the files", "update-ref -m merge refs/heads/topic", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / "cases" / c.name);
        r.write("a.txt", "one\n");
        std::string const base = r.commit_all("base");
        r.git({"switch", "-q", "-c", "topic"});
        r.write("b.txt", "b\n");
        std::string const topic = r.commit_all("topic");
        r.git({"switch", "-q", "main"});
        auto p = merge_branch_preview(r.path(), "topic");
        ASSERT_TRUE(p) << p.error().message;
        MergeRequest const request{"topic", p->target_branch, p->source_sha, p->target_sha, std::nullopt};
        {
            GitInterposer crash(dir / "interposer" / c.name, {{c.step, "", kKillWriter}});
            EXPECT_TRUE(killed_while_running([&] { (void)merge_branch(r.path(), request); }));
        }
        auto report = git::recover_interrupted_writes(
            {{std::string(handover::kBranchMoveIntent), handover::recover_branch_move},
             {std::string(git::kOwnedLockIntent), git::recover_owned_lock}});
        EXPECT_EQ(report.failed, 0u) << report.describe();
        EXPECT_EQ(write_records(), 0u);
        EXPECT_EQ(r.git({"status", "--porcelain"}), "");
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "HEAD.lock"));
        if (c.merged) {
            EXPECT_EQ(r.git({"rev-parse", "main^1"}), base);
            EXPECT_EQ(r.git({"rev-parse", "main^2"}), topic);
            EXPECT_EQ(read_text(r.path() / "b.txt"), "b\n");
        } else {
            EXPECT_EQ(r.git({"rev-parse", "main"}), base);
            EXPECT_FALSE(std::filesystem::exists(r.path() / "b.txt"));
            auto again = merge_branch(r.path(), request);
            ASSERT_TRUE(again) << again.error().message << " " << again.error().raw;
            EXPECT_EQ(read_text(r.path() / "b.txt"), "b\n");
        }
    }
}

TEST_F(Merge, RestorationIsProvenStepByStep) {
    feature("topic", "b.txt", "b\n");
    auto snapshot = handover::capture_merge_destination(path);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(git_write::restore_failed_merge(path, *snapshot), "merge failed before changing the destination");
    repo.git({"merge", "-q", "--no-ff", "--no-commit", "topic"});
    EXPECT_EQ(git_write::restore_failed_merge(path, *snapshot), "git merge --abort restored the exact destination");
    EXPECT_EQ(status(), "");
    repo.write("c.txt", "moved on\n");  // the destination itself moved: never proven
    auto failed = git_write::restore_failed_merge(path, *snapshot);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("restoration proof: expected branch"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace ravel::test

namespace ravel::test {
namespace {

// A git without the write-tree mode of merge-tree: the preview falls back to
// the three-argument prediction.
TEST_F(Merge, PreviewFallsBackToTheLegacyPrediction) {
    feature("topic", "a.txt", "theirs\n");
    repo.write("a.txt", "ours\n");
    repo.commit_all("ours");
    auto shim = dir / "shim";
    std::filesystem::create_directories(shim);
    // With "kill-legacy" there, the older merge-tree is killed before it answers.
    write_text(shim / "git", "#!/bin/sh\nif [ \"$1\" = merge-tree ] && [ \"$2\" = --write-tree ]; then\n"
                             "  echo 'usage: git merge-tree <base-tree> <branch1> <branch2>' >&2; exit 129\nfi\n"
                             "if [ \"$1\" = merge-tree ] && [ -f '" + (shim / "kill-legacy").string() +
                             "' ]; then kill -KILL $$; fi\n"
                             "exec /usr/bin/git \"$@\"\n");
    std::filesystem::permissions(shim / "git", std::filesystem::perms::owner_all);
    std::string const old_path = std::getenv("PATH");
    ::setenv("PATH", (shim.string() + ":" + old_path).c_str(), 1);
    auto p = merge_branch_preview(path, "topic");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_TRUE(p->will_conflict);
    EXPECT_EQ(p->conflict_files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(p->commits_brought, 1u);
    // The shim really hid the write-tree mode.
    ::setenv("PATH", (shim.string() + ":" + old_path).c_str(), 1);
    auto hidden = git::run_git_full(path, {"merge-tree", "--write-tree", "main", "topic"});
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(hidden.exit_code, 129);
    auto legacy = handover::read_legacy_merge_tree_conflicts(path, head(), repo.git({"rev-parse", "topic"}));
    ASSERT_TRUE(legacy) << legacy.error().message();
    EXPECT_EQ(legacy->files, std::vector<std::string>{"a.txt"});
    // An older merge-tree that gave no answer is the preview's error, never
    // "no conflicts".
    write_text(shim / "kill-legacy", "");
    ::setenv("PATH", (shim.string() + ":" + old_path).c_str(), 1);
    auto unread = merge_branch_preview(path, "topic");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(unread) << "will_conflict=" << unread->will_conflict;
    EXPECT_EQ(unread.error().kind, GitErrorKind::Unknown);
    EXPECT_EQ(unread.error().message, "Couldn't determine whether the merge would conflict.");
    EXPECT_NE(unread.error().raw.find("git merge-tree "), std::string::npos) << unread.error().raw;
    EXPECT_NE(unread.error().raw.find("SIGKILL"), std::string::npos) << unread.error().raw;
}

// A git without the write-tree mode of merge-tree: the merge is git's own,
// made in the checkout as before.
TEST_F(Merge, AGitWithoutMergeTreesWriteModeMergesInTheCheckout) {
    feature("topic", "b.txt", "b\n");
    auto const request = reviewed("topic");
    auto shim = dir / "shim";
    std::filesystem::create_directories(shim);
    write_text(shim / "git", "#!/bin/sh\nif [ \"$1\" = merge-tree ] && [ \"$2\" = --write-tree ]; then\n"
                             "  echo 'usage: git merge-tree <base-tree> <branch1> <branch2>' >&2; exit 129\nfi\n"
                             "exec /usr/bin/git \"$@\"\n");
    std::filesystem::permissions(shim / "git", std::filesystem::perms::owner_all);
    std::string const old_path = std::getenv("PATH");
    ::setenv("PATH", (shim.string() + ":" + old_path).c_str(), 1);
    auto merged = merge_branch(path, request);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(merged) << merged.error().message << " " << merged.error().raw;
    EXPECT_EQ(merged->message, "Merged \"topic\" into \"main\".");
    EXPECT_EQ(repo.git({"rev-parse", "main"}), merged->new_sha.value_or(""));
    // git merge names the branch by the full ref it was given.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Merge branch 'refs/heads/topic'");
    EXPECT_EQ(status(), "");
}

// The older listing writes a path unquoted after three fields: every byte
// after them is the name, spaces included.
TEST_F(Merge, TheLegacyPredictionNamesFilesAsTheyStand) {
    std::vector<std::string> const names = {"my file.txt", " lead.txt", "trail.txt ", "tab\tx.txt", "lat\xe9.txt"};
    for (auto const& name : names) repo.write(name, "base\n");
    repo.commit_all("odd names");
    repo.git({"switch", "-q", "-c", "topic"});
    for (auto const& name : names) repo.write(name, "theirs\n");
    repo.commit_all("theirs");
    repo.git({"switch", "-q", "main"});
    for (auto const& name : names) repo.write(name, "ours\n");
    repo.commit_all("ours");
    auto legacy = handover::read_legacy_merge_tree_conflicts(path, head(), repo.git({"rev-parse", "topic"}));
    ASSERT_TRUE(legacy) << legacy.error().message();
    EXPECT_TRUE(legacy->conflict);
    auto found = legacy->files;
    std::ranges::sort(found);
    std::vector<std::string> expected = {"my file.txt", " lead.txt", "trail.txt ", "tab\tx.txt", "lat\ufffd.txt"};
    std::ranges::sort(expected);
    EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace ravel::test
