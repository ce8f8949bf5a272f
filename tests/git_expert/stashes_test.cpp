/*
 * Saves, applies, pops and drops stashes in real git repositories, and checks how a pop that was
 * killed midway is finished at the next start. Each operation takes a proof of the checkout as
 * reviewed, and a successful one returns the proof of the checkout it leaves, which the next call
 * can use. For the interrupted pops a GitInterposer kills the writer just before or after a chosen
 * git command; the pop leaves a write record behind, and recover_pops settles it. The rule under
 * test is that recovery drops the stash only when the checkout holds exactly what the apply wrote,
 * and otherwise leaves both alone.
 */
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "expert_fixture.h"
#include "git_expert/stashes.h"
#include "support/git_interposer.h"
#include "support/racing_user.h"
#include "support/killed_write.h"
#include "support/checkout_state.h"
#include "support/private_write_folders.h"
#include "support/warning_capture.h"

namespace ravel::git_expert {
namespace {

using test::error_of;

struct StashTest : test::ExpertFixture {
    // Gives the ids in git's order, newest first. If the listing fails, the test is marked as
    // failed and the list is empty, so a check for an empty list doesn't pass unnoticed.
    std::vector<std::string> stash_oids() {
        std::vector<std::string> out;
        auto listed = list_git_stashes(path);
        EXPECT_TRUE(listed);
        for (auto const& s : listed.value_or(std::vector<GitStashEntry>{})) out.push_back(s.oid);
        return out;
    }
};

TEST_F(StashTest, SaveApplyPopAndDropChainTheirProofs) {
    repo.write("a.txt", "changed\n");
    repo.write("u.txt", "untracked\n");
    auto saved = create_git_stash(path, "  ", true, proof(), allow());
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->message, "Saved the reviewed changes in a stash.");
    ASSERT_TRUE(saved->stash);
    auto const stash = *saved->stash;
    EXPECT_EQ(stash.selector, "stash@{0}");
    EXPECT_TRUE(stash.message.starts_with("WIP on main")) << stash.message;  // blank message: git's default
    // Saving a stash doesn't move HEAD, so the commit it was made on is still the current one.
    EXPECT_EQ(stash.base_oid, head());
    // Git keeps untracked files in a commit of their own within the stash; the id is present
    // because u.txt was included.
    EXPECT_TRUE(stash.untracked_oid);
    // The count takes in both parts: a.txt from the tracked changes and u.txt from the untracked
    // ones.
    EXPECT_EQ(stash.file_count, 2u);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");

    // The proof from the save describes the clean checkout that it left, so the apply needs no new
    // review.
    auto applied = apply_git_stash(path, stash.oid, saved->proof, allow());
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(applied->message, "Applied the reviewed stash. The stash entry was kept.");
    EXPECT_EQ(applied->stash, stash);
    // The change to a.txt was never staged, so the index must still hold the committed text while
    // the working file has the new one.
    EXPECT_EQ(repo.git({"show", ":a.txt"}), "one\ntwo\nthree");  // the index was restored as saved
    EXPECT_EQ(applied->proof, proof());

    // The apply left its changes behind, and a pop refuses a dirty tree. The reset restores a.txt,
    // and the clean is needed as well because a reset leaves the untracked u.txt in place.
    repo.git({"reset", "-q", "--hard"});
    repo.git({"clean", "-qfd"});
    auto popped = pop_git_stash(path, stash.oid, proof(), allow());
    ASSERT_TRUE(popped) << popped.error().message;
    EXPECT_EQ(popped->message, "Popped the reviewed stash.");
    // Unlike an apply, a pop has no stash left to report.
    EXPECT_FALSE(popped->stash);
    EXPECT_TRUE(stash_oids().empty());
    EXPECT_EQ(popped->proof, proof());

    // The pop put the changes back in the checkout, so there is something to save again.
    auto again = create_git_stash(path, "keep me", true, proof(), allow());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stash->message, "On main: keep me");
    auto dropped = drop_git_stash(path, again->stash->oid, again->proof, allow());
    ASSERT_TRUE(dropped) << dropped.error().message;
    EXPECT_EQ(dropped->message, "Removed the reviewed stash.");
    EXPECT_TRUE(stash_oids().empty());
}

TEST_F(StashTest, StashesAreFoundOnlyByTheirFullIdAndDropTheReviewedOne) {
    repo.write("a.txt", "first stash\n");
    auto older = create_git_stash(path, "older", false, proof(), allow()).value();
    repo.write("a.txt", "second stash\n");
    // This push moves the older stash from stash@{0} to stash@{1}; a caller that kept the selector
    // would now drop the wrong one.
    auto newer = create_git_stash(path, "newer", false, proof(), allow()).value();
    // The older stash moved to stash@{1}; it is still found by its id.
    auto dropped = drop_git_stash(path, older.stash->oid, newer.proof, allow());
    ASSERT_TRUE(dropped) << dropped.error().message;
    EXPECT_EQ(stash_oids(), std::vector<std::string>{newer.stash->oid});

    // Seven characters of the right id could be an id but match no listed stash in full, so the
    // answer is stale. The selector further down is not an id at all and is refused as malformed.
    auto abbreviated = error_of(drop_git_stash(path, newer.stash->oid.substr(0, 7), dropped->proof, allow()));
    EXPECT_EQ(abbreviated.kind, GitErrorKind::StalePreview);
    EXPECT_EQ(abbreviated.message, "The selected stash changed after it was reviewed. Refresh Git and try again.");
    auto malformed = error_of(drop_git_stash(path, "stash@{0}", dropped->proof, allow()));
    EXPECT_EQ(malformed.message, "The selected commit id is invalid.");
    EXPECT_EQ(malformed.raw, "stash@{0}");
    EXPECT_EQ(stash_oids(), std::vector<std::string>{newer.stash->oid});
}

// The user stashes in a terminal right before git drops the reviewed stash:
// git drops the entry the selector names then, the user's; it is stored
// again, and the answer says the reviewed one was not removed.
TEST_F(StashTest, AStashPushedRightBeforeTheDropIsKept) {
    repo.write("a.txt", "reviewed stash\n");
    auto reviewed = create_git_stash(path, "reviewed", false, proof(), allow()).value();
    // A step names a git command, a script to run before it and one to run after it. This one
    // pushes the user's stash just before the drop, so the reviewed stash slides to stash@{1} and
    // stash@{0} is now the user's.
    test::GitInterposer user(
        dir / "interposer",
        {{"stash drop", test::in_checkout(path, "printf mine > a.txt && \"$real\" stash push -q -m mine"), ""}});
    auto e = error_of(drop_git_stash(path, reviewed.stash->oid, reviewed.proof, allow()));
    EXPECT_EQ(e.kind, GitErrorKind::StalePreview) << e.raw;
    EXPECT_EQ(e.message, "Git did not remove the reviewed stash. Refresh the stash list.");
    auto const listed = list_git_stashes(path).value();
    // Both stashes must be there afterwards: the user's stored again on top, and the reviewed one
    // untouched below it.
    ASSERT_EQ(listed.size(), 2u) << e.raw;
    EXPECT_EQ(listed[0].message, "On main: mine");
    EXPECT_EQ(listed[1].oid, reviewed.stash->oid);
}

TEST_F(StashTest, RefusalsLeaveTheStashesAlone) {
    repo.write("a.txt", "stashed\n");
    auto saved = create_git_stash(path, "work", false, proof(), allow()).value();
    std::string const oid = saved.stash->oid;

    // Nothing to save; a stale proof; a message with a NUL byte.
    EXPECT_EQ(error_of(create_git_stash(path, "", false, proof(), allow())).kind, GitErrorKind::NothingToCommit);
    repo.write("a.txt", "edited after review\n");
    // The proof from the save describes a clean checkout, and a.txt has been edited since.
    EXPECT_EQ(error_of(create_git_stash(path, "", false, saved.proof, allow())).kind, GitErrorKind::StalePreview);
    // The explicit length keeps the NUL inside the message; without it the text would end after
    // "a".
    EXPECT_EQ(error_of(create_git_stash(path, std::string("a\0b", 3), false, proof(), allow())).message,
              "The stash message is empty or too long.");

    // Only untracked files without includeUntracked: git saves nothing.
    repo.git({"checkout", "--", "a.txt"});
    repo.write("u.txt", "untracked\n");
    // Git ends without an error here but makes no entry, so success can't be judged by its exit
    // code; the new stash has to be found in the list.
    auto unsaved = error_of(create_git_stash(path, "", false, proof(), allow()));
    EXPECT_EQ(unsaved.kind, GitErrorKind::StalePreview);
    EXPECT_TRUE(unsaved.message.starts_with("Git reported a stash but Ravelthorn could not identify"));

    // A dirty tree, untracked files included, is never applied to.
    auto dirty = error_of(apply_git_stash(path, oid, proof(), allow()));
    // The stash touches only a.txt and would not collide with u.txt, yet the untracked file is
    // enough to refuse.
    EXPECT_EQ(dirty.kind, GitErrorKind::DirtyTree);
    EXPECT_EQ(dirty.files, std::vector<std::string>{"u.txt"});

    // A supervised integration refuses after the lock, before anything else.
    std::filesystem::remove(path / "u.txt");
    // Turns down each request; the text it returns must reach the caller as the raw part of the
    // error.
    WriteAdmission refuse = [](std::string const&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("owned"));
    };
    // The id and the proof are good and the tree is clean again, so the refusal can come only from
    // the admission.
    auto owned = error_of(pop_git_stash(path, oid, proof(), refuse));
    EXPECT_EQ(owned.kind, GitErrorKind::BranchMismatch);
    EXPECT_EQ(owned.raw, "owned");
    EXPECT_EQ(stash_oids(), std::vector<std::string>{oid});
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

TEST_F(StashTest, AConflictingApplyKeepsTheStashAndNamesTheFiles) {
    repo.write("a.txt", "stashed\n");
    auto saved = create_git_stash(path, "work", false, proof(), allow()).value();
    repo.write("a.txt", "committed meanwhile\n");
    // Committing keeps the tree clean, so the pop gets past its check for local changes, and the
    // stash now meets a line that has changed since it was made.
    repo.commit_all("meanwhile");
    auto conflict = error_of(pop_git_stash(path, saved.stash->oid, proof(), allow()));
    EXPECT_EQ(conflict.kind, GitErrorKind::MergeConflict);
    EXPECT_EQ(conflict.message, "Git couldn't apply the selected stash cleanly. The stash was kept.");
    EXPECT_EQ(conflict.files, std::vector<std::string>{"a.txt"});
    // Git itself keeps an entry whose pop conflicts, and the same has to hold here, since the
    // stash is then the one full copy of the user's changes.
    EXPECT_EQ(stash_oids(), std::vector<std::string>{saved.stash->oid});
}

// The recovery of "popStash" alone, as the start-up runs it.
git::IntentRecoveryReport recover_pops() {
    // Ties the name in a write record to the function that finishes such a write; the report
    // counts how many were settled and how many left for later.
    return git::recover_interrupted_writes({{"popStash", recover_interrupted_stash_pop}});
}

struct StashShape {
    char const* name;
    std::vector<std::string> stash_args;  // after "stash push"
    bool commit_after;                    // HEAD moves on before the pop
};

// Killed right after "stash apply", the pop has applied the stash and left it
// listed; the next start drops exactly that stash, whatever it holds.
TEST_F(StashTest, APopKilledAfterItsApplyIsDroppedAtTheNextStart) {
    // Each shape makes the stash differ in what recovery has to compare: index and working files,
    // the separate commit for untracked files, or a HEAD that is no longer the stash's base.
    StashShape const shapes[] = {
        {"staged and unstaged", {}, false},
        {"untracked files", {"--include-untracked"}, false},
        {"made before the last commit", {}, true},
    };
    for (auto const& c : shapes) {
        SCOPED_TRACE(c.name);
        test::GitRepo r(dir / "shapes" / c.name);
        r.write("a.txt", "one\n");
        r.write("b.txt", "two\n");
        r.commit_all("first");
        // One file is staged, one only edited and one untracked, so a recovery that looked at just
        // one of these places would miss part of the stash.
        r.write("a.txt", "staged\n");
        r.git({"add", "a.txt"});
        r.write("b.txt", "unstaged\n");
        r.write("u.txt", "untracked\n");
        std::vector<std::string> push = {"stash", "push", "-q"};
        push.insert(push.end(), c.stash_args.begin(), c.stash_args.end());
        r.git(push);
        std::string const popped = r.git({"rev-parse", "stash@{0}"});
        r.write("other.txt", "a newer stash stays\n");
        // Puts a second stash on top, so the one to pop is at stash@{1}. Including untracked files
        // also clears u.txt where the first stash left it behind, and the pop then starts from a
        // clean tree.
        r.git({"stash", "push", "-q", "--include-untracked"});
        std::string const other = r.git({"rev-parse", "stash@{0}"});
        if (c.commit_after) {
            r.write("c.txt", "later\n");
            r.commit_all("later");
        }
        std::filesystem::remove(r.path() / "u.txt");
        auto const before = snapshot(r.path())->proof;
        {
            // The inner block ends the interposer's life before the recovery runs, whose own git
            // commands must go through undisturbed.
            test::GitInterposer crash(dir / "interposer" / c.name, {{"stash apply", "", test::kKillWriter}});
            EXPECT_TRUE(test::killed_while_running([&] { (void)pop_git_stash(r.path(), popped, before, allow()); }));
        }
        auto const applied = snapshot(r.path())->proof;
        // Shows that the apply really ran before the kill; without it the test would pass through
        // the wrong case.
        ASSERT_NE(applied, before);
        ASSERT_EQ(r.git({"stash", "list", "--format=%H"}), other + "\n" + popped);
        EXPECT_EQ(recover_pops().settled, 1u);
        // The newer stash survives, so the drop went by the recorded id and not by the top of the
        // list.
        EXPECT_EQ(r.git({"stash", "list", "--format=%H"}), other);
        EXPECT_EQ(snapshot(r.path())->proof, applied);  // the applied changes stay as they are
    }
    // The record is what makes a start-up act; one left behind would be tried again at each start.
    EXPECT_EQ(write_records(), 0u);
}

// The stash stays unless the checkout holds exactly what its apply wrote.
TEST_F(StashTest, AnInterruptedPopKeepsTheStashUnlessItsChangesArePresent) {
    // Each case says where the pop is killed, what the user does before the next start, and
    // whether a commit in between makes the apply conflict.
    struct Case {
        char const* name;
        test::GitInterposer::Step step;
        std::function<void(test::GitRepo const&)> after_crash;
        bool conflict;
    };
    // The "exit 0" in the first case ends the wrapper script after it has killed the writer, so
    // the real apply doesn't run. The other two kill after the apply, once its changes or its
    // conflict are in the checkout.
    Case const cases[] = {
        {"killed before the apply ran", {"stash apply", std::string(test::kKillWriter) + "; exit 0", ""}, {}, false},
        {"a file changed after the crash",
         {"stash apply", "", test::kKillWriter},
         [](test::GitRepo const& r) { r.write("a.txt", "edited after the crash\n"); },
         false},
        {"the apply stopped at a conflict", {"stash apply", "", test::kKillWriter}, {}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::GitRepo r(dir / "kept" / c.name);
        r.write("a.txt", "one\n");
        r.commit_all("first");
        r.write("a.txt", "stashed\n");
        r.git({"stash", "push", "-q"});
        std::string const oid = r.git({"rev-parse", "stash@{0}"});
        if (c.conflict) {
            r.write("a.txt", "committed meanwhile\n");
            r.commit_all("meanwhile");
        }
        {
            test::GitInterposer crash(dir / "interposer" / c.name, {c.step});
            EXPECT_TRUE(test::killed_while_running(
                [&] { (void)pop_git_stash(r.path(), oid, snapshot(r.path())->proof, allow()); }));
        }
        // Cases without an act hold an empty function, and calling one would throw.
        if (c.after_crash) c.after_crash(r);
        // Taken after the user's act and before the recovery, so the comparison below shows that
        // recovery itself changed nothing in the checkout.
        auto const found = snapshot(r.path())->proof;
        // Settled means that the record was dealt with, not that the stash was dropped: here it is
        // kept and the record still goes.
        EXPECT_EQ(recover_pops().settled, 1u);
        EXPECT_EQ(r.git({"stash", "list", "--format=%H"}), oid);
        EXPECT_EQ(snapshot(r.path())->proof, found);
    }
    EXPECT_EQ(write_records(), 0u);
}

// A pop cut short (before its apply ran, once it applied, once it noted the
// apply before its drop), then one of the user's acts, beside plain git's
// twin (the same apply, or none, then the same act): the next start drops the
// stash only where the checkout holds exactly what the apply wrote, and
// otherwise leaves the checkout and the stash as the twin has them; the log
// says which, and names what the user changed. A second start does nothing.
TEST_F(StashTest, APopCutShortEndsAsTheUsersActsLeaveIt) {
    enum class Cut { BeforeApply, Applied, BeforeDrop };
    // Adds a line to whatever the file holds at that moment: after the apply a.txt becomes
    // "stashed", "mine", and where the apply never ran it becomes "one", "mine".
    auto const append = [](test::GitRepo const& r, std::string const& file) {
        r.write(file, test::read_text(r.path() / file) + "mine\n");
    };
    struct Act {
        char const* name;
        std::function<void(test::GitRepo const&)> act;
        // Empty for acts whose change the log need not name, although most of those still keep the
        // stash.
        std::string said;  // what the log names of the user's, once applied
    };
    std::vector<Act> const acts = {
        {"no act", [](test::GitRepo const&) {}, ""},
        {"an edit of the file it applies", [&](test::GitRepo const& r) { append(r, "a.txt"); }, "a.txt (edited)"},
        {"an edit of another file", [&](test::GitRepo const& r) { append(r, "o.txt"); }, ""},
        {"git add -N of a new file",
         [](test::GitRepo const& r) {
             r.write("n.txt", "new\n");
             // An intent-to-add entry changes the index without staging any content.
             r.git({"add", "-N", "n.txt"});
         },
         ""},
        {"git commit -a", [](test::GitRepo const& r) { r.git({"commit", "-q", "-a", "-m", "mine", "--allow-empty"}); },
         ""},
        {"git stash of an edit of the file it applies",
         [&](test::GitRepo const& r) {
             append(r, "a.txt");
             // The user's stash takes the applied changes along with the edit and becomes
             // stash@{0}, pushing the one being popped to stash@{1}.
             r.git({"stash", "-q"});
         },
         "a stash the pop did not make (stash@{0})"},
        {"git checkout -- of the file it applies", [](test::GitRepo const& r) { r.git({"checkout", "--", "a.txt"}); },
         ""},
    };
    // What two repositories are compared by. It takes HEAD's tree and not its commit id, because
    // commit ids include times and would differ between twins with equal contents.
    auto const held = [](test::GitRepo const& r) {
        return std::map<std::string, std::string>{{"HEAD's tree", r.git({"rev-parse", "HEAD^{tree}"})},
                                                  {"index", r.git({"ls-files", "-s"})},
                                                  {"files", test::files_of(r.path())},
                                                  {"status", r.git({"status", "--porcelain", "--untracked-files=all"})}};
    };
    // Numbers the rows, three cuts by seven acts, so that each gets folders of its own.
    int n = 0;
    for (Cut const cut : {Cut::BeforeApply, Cut::Applied, Cut::BeforeDrop})
        for (auto const& a : acts) {
            char const* const cut_name = cut == Cut::BeforeApply ? "before its apply"
                                         : cut == Cut::Applied   ? "once applied"
                                                                 : "before its drop";
            SCOPED_TRACE(fmt::format("cut {}, then {}", cut_name, a.name));
            ++n;
            // Each row has its own place for write records, so the counts below can't be changed
            // by another row.
            test::PrivateWriteFolders const folders(dir / "rows" / std::to_string(n));
            test::GitRepo const r(dir / "pops" / std::to_string(n));
            test::GitRepo const twin(dir / "twins" / std::to_string(n));
            // Both repositories go through the same steps, so a later difference comes from the
            // pop and its recovery.
            for (auto const* each : {&r, &twin}) {
                each->write("a.txt", "one\n");
                each->write("o.txt", "other\n");
                each->commit_all("first");
                each->write("a.txt", "stashed\n");
                each->git({"stash", "push", "-q"});
            }
            std::string const oid = r.git({"rev-parse", "stash@{0}"});
            // The cuts before a command end the wrapper with "exit 0" so that the command itself
            // doesn't run; the cut after the apply needs no such end.
            test::GitInterposer::Step const step =
                cut == Cut::BeforeApply ? test::GitInterposer::Step{"stash apply", std::string(test::kKillWriter) + "; exit 0", ""}
                : cut == Cut::Applied   ? test::GitInterposer::Step{"stash apply", "", test::kKillWriter}
                                        : test::GitInterposer::Step{"stash drop", std::string(test::kKillWriter) + "; exit 0", ""};
            {
                test::GitInterposer crash(dir / "interposer" / std::to_string(n), {step});
                EXPECT_TRUE(test::killed_while_running(
                    [&] { (void)pop_git_stash(r.path(), oid, snapshot(r.path())->proof, allow()); }));
            }
            // The twin gets the apply by plain git, staged part included, exactly when the cut pop
            // got that far.
            if (cut != Cut::BeforeApply) twin.git({"stash", "apply", "-q", "--index", "stash@{0}"});
            // Checked before the user's act: if the two differed already, the comparison after the
            // recovery would prove nothing.
            ASSERT_EQ(held(r), held(twin)) << "the cut differs from the twin's";
            a.act(r);
            a.act(twin);

            // Starts after the cut and the act, so the text holds what the recoveries say. It
            // listens from the information level up because a finished pop may be reported as no
            // more than that.
            test::WarningCapture const log(test::WarningCapture::From::Information);
            auto const first = recover_pops();
            EXPECT_EQ(first.settled, 1u) << first.describe();
            EXPECT_EQ(folders.write_records(), 0u);
            // The first run removed the record, so a second start has nothing to settle and must
            // not touch a stash.
            EXPECT_EQ(recover_pops().settled, 0u);
            // Holds in each row, finished or not: recovery may drop a stash but leaves HEAD's
            // tree, the index and the files as they are.
            EXPECT_EQ(held(r), held(twin));
            // The act's name has to decide, because an empty text is not enough: an edit of
            // another file names nothing in the log, yet it changes the checkout and the stash
            // stays.
            bool const finished = cut != Cut::BeforeApply && a.said.empty() && std::string(a.name) == "no act";
            // The stashes by their trees, which the twin's share.
            auto const listed = r.git({"stash", "list", "--format=%T"});
            auto const twins = twin.git({"stash", "list", "--format=%T"});
            if (finished) {
                EXPECT_EQ(r.git({"stash", "list", "--format=%H"}).find(oid), std::string::npos);
                EXPECT_NE(log.text().find("it is finished: stash " + oid + " was applied and is now dropped"),
                          std::string::npos)
                    << log.text();
                // The twin was only applied and still lists its stash, so the comparison of the
                // lists below doesn't fit a finished pop.
                continue;
            }
            EXPECT_EQ(listed, twins);
            // With the apply never run there is nothing of it to describe, so the wording checked
            // below is asked of the later cuts alone.
            if (cut == Cut::BeforeApply) continue;
            EXPECT_NE(log.text().find("and stash " + oid + " is kept"), std::string::npos) << log.text();
            EXPECT_NE(log.text().find(a.said), std::string::npos) << log.text();
        }
}

// While git's own index lock stands, a git process may still be applying:
// the start-up leaves the record, and the next pop finishes it first.
TEST_F(StashTest, AnIndexLockHoldsTheRecoveryUntilTheNextPop) {
    repo.write("a.txt", "stashed\n");
    repo.git({"stash", "push", "-q"});
    std::string const oid = repo.git({"rev-parse", "stash@{0}"});
    // The proof of the clean tree is taken before the interposer is in place.
    auto const before = proof();
    {
        test::GitInterposer crash(dir / "interposer", {{"stash apply", "", test::kKillWriter}});
        EXPECT_TRUE(test::killed_while_running([&] { (void)pop_git_stash(path, oid, before, allow()); }));
    }
    // Git holds this file while it writes the index, so its presence means that the checkout may
    // still be changing and can't be judged yet.
    test::write_text(path / ".git" / "index.lock", "");
    EXPECT_EQ(recover_pops().later, 1u);
    // Putting the record off must not drop the stash either, as it may be needed if the apply
    // turns out to be incomplete.
    EXPECT_EQ(stash_oids(), std::vector<std::string>{oid});
    // With the lock gone the record can be settled, and the pop below does that before its own
    // work.
    std::filesystem::remove(path / ".git" / "index.lock");

    // The retried pop finds its stash popped already, its changes in place.
    auto retried = error_of(pop_git_stash(path, oid, proof(), allow()));
    // Settling the old pop drops the stash and leaves its changes in place, so the new request
    // then finds a dirty tree and stops there.
    EXPECT_EQ(retried.kind, GitErrorKind::DirtyTree);
    EXPECT_TRUE(stash_oids().empty());
    // The user's changes are still in the working files, which matters because the stash that held
    // them is gone.
    EXPECT_NE(repo.git({"diff"}).find("+stashed"), std::string::npos);
    EXPECT_EQ(write_records(), 0u);
}

}  // namespace
}  // namespace ravel::git_expert
