// The merge git makes in the checkout, killed at each of its steps (and the
// user's git after the kill), then settled by the recovery a start runs:
// the decision alone, then what the recovery leaves in a real checkout.
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "git_write/git_write_fixture.h"
#include "git_write/killed_checkout_merge.h"
#include "git_write/merge.h"
#include "git_write/merge_recovery.h"
#include "support/checkout_state.h"
#include "support/exec_kill.h"
#include "support/git_interposer.h"
#include "support/git_scenarios.h"
#include "support/killed_write.h"
#include "support/scoped_env.h"
#include "support/unlink_kill.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

using git_write::CheckoutMergeFound;
using git_write::CheckoutMergeRecord;
using git_write::CheckoutMergeVerdict;

TEST(CheckoutMergeJudgement, WhatTheCheckoutHoldsDecidesWhatTheRecoveryDoes) {
    std::string const reviewed(40, 'r'), source(40, 's'), merge(40, 'm'), other(40, 'o');
    CheckoutMergeRecord const record{"main", reviewed, "index", "files", "feature", source, std::nullopt, false};
    CheckoutMergeRecord ended = record;
    ended.git_ended = true;
    struct Case {
        char const* name;
        CheckoutMergeRecord const& record;
        CheckoutMergeFound found;
        CheckoutMergeVerdict verdict;
    } const cases[] = {
        {"at the reviewed commit, killed before git or in pre-merge-commit", record, {true, reviewed, {}, {}, false},
         CheckoutMergeVerdict::Restore},
        {"at the reviewed commit with MERGE_HEAD, killed in commit-msg", record, {true, reviewed, {}, source, false},
         CheckoutMergeVerdict::Restore},
        {"at the reviewed commit, git failed with nothing paused", ended, {true, reviewed, {}, {}, false},
         CheckoutMergeVerdict::Restore},
        {"a hook's refusal git ended with", ended, {true, reviewed, {}, source, false},
         CheckoutMergeVerdict::LeavePaused},
        {"conflicts git paused on", record, {true, reviewed, {}, source, true}, CheckoutMergeVerdict::LeavePaused},
        {"conflicts of the user's own, without MERGE_HEAD", record, {true, reviewed, {}, {}, true},
         CheckoutMergeVerdict::LeavePaused},
        {"the merge commit made, its merge state left", record, {true, merge, {reviewed, source}, source, false},
         CheckoutMergeVerdict::Finish},
        {"the merge commit made and its merge state dropped", ended, {true, merge, {reviewed, source}, {}, false},
         CheckoutMergeVerdict::Finish},
        {"a commit of the user's on the reviewed one", record, {true, other, {reviewed}, {}, false},
         CheckoutMergeVerdict::LeaveMoved},
        {"a commit of the user's on the merge", record, {true, other, {merge}, {}, false},
         CheckoutMergeVerdict::LeaveMoved},
        {"a merge of more commits", record, {true, merge, {reviewed, source, other}, {}, false},
         CheckoutMergeVerdict::LeaveMoved},
        {"the merge commit, then another merge the user began", record, {true, merge, {reviewed, source}, other, false},
         CheckoutMergeVerdict::LeaveMoved},
        {"a merge of another commit begun on the reviewed one", record, {true, reviewed, {}, other, false},
         CheckoutMergeVerdict::LeaveMoved},
        {"switched to another branch at the reviewed commit", record, {false, reviewed, {}, {}, false},
         CheckoutMergeVerdict::LeaveMoved},
        {"HEAD unreadable", record, {true, std::nullopt, {}, {}, false}, CheckoutMergeVerdict::LeaveMoved},
        {"at the reviewed commit, the merge state changed since git's notes", record,
         {true, reviewed, {}, {}, false, true}, CheckoutMergeVerdict::LeaveChanged},
        {"with this merge's MERGE_HEAD, the merge state changed since git's notes", record,
         {true, reviewed, {}, source, false, true}, CheckoutMergeVerdict::LeaveChanged},
        {"conflicts git paused on, the merge state changed since", record, {true, reviewed, {}, source, true, true},
         CheckoutMergeVerdict::LeavePaused},
        {"the merge commit made, the merge state changed since", record,
         {true, merge, {reviewed, source}, source, false, true}, CheckoutMergeVerdict::Finish},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(git_write::judge_checkout_merge(c.record, c.found), c.verdict);
    }
}

TEST_F(KilledCheckoutMerge, EachStepOfTheMergeAndWhatTheUserDidAfterAreSettledAsTheirOwn) {
    struct Case {
        char const* name;
        bool conflicting = false;
        std::vector<std::string> hooks;                          // hooks that kill the merge
        std::map<std::string, std::string> other_hooks;          // name -> what it does
        std::vector<GitInterposer::Step> steps;                  // interposed kills
        std::function<void(GitRepo const&)> user;                // the user's git after the kill
        std::string said = {};                                   // what the recovery's log says of it
        // What the checkout holds after the recovery, given the state
        // before the merge and after the user's git.
        std::function<void(GitRepo const&, std::map<std::string, std::string> const& before,
                           std::map<std::string, std::string> const& after_user)>
            check;
    };
    std::vector<Case> const cases = {
        {.name = "killed before git ran",
         .other_hooks = {{"commit-msg", "exit 0\n"}},
         .steps = {{"merge --no-ff", std::string(kKillWriter) + "; exit 0", ""}},
         .check = [](GitRepo const& r, auto const& before, auto const&) { expect_holds(r, before); }},
        {.name = "killed in pre-merge-commit",
         .hooks = {"pre-merge-commit"},
         .check = [](GitRepo const& r, auto const& before, auto const&) { expect_aborted(r, before); }},
        {.name = "killed in commit-msg",
         .hooks = {"commit-msg"},
         .check = [](GitRepo const& r, auto const& before, auto const&) { expect_aborted(r, before); }},
        {.name = "killed in commit-msg, then the user changed a merged file and staged another",
         .hooks = {"commit-msg"},
         .user =
             [](GitRepo const& r) {
                 r.write("b.txt", "user b\n");
                 r.write("s.txt", "user s\n");
                 r.git({"add", "s.txt"});
             },
         // The merge is the user's now: it stays paused whole, as git's
         // abort, which refuses b.txt, leaves it.
         .said = "the user has changed what it merged since: b.txt (edited), s.txt (staged); the merge is left "
                 "paused as git leaves it, with everything the user did: `git commit` concludes the merge, `git "
                 "merge --abort` undoes it",
         .check =
             [](GitRepo const& r, auto const&, auto const& after_user) {
                 expect_holds(r, after_user);
                 EXPECT_NE(checkout_state(r).at("MERGE_HEAD"), "(none)");
                 EXPECT_EQ(read_text(r.path() / "c.txt"), "c\n");
             }},
        {.name = "killed in pre-merge-commit, then the user committed",
         .hooks = {"pre-merge-commit"},
         .user = [](GitRepo const& r) { r.git({"commit", "-q", "--no-verify", "-m", "the user's"}); },
         .check =
             [](GitRepo const& r, auto const&, auto const& after_user) {
                 expect_holds(r, after_user);
             }},
        {.name = "killed in commit-msg, then the notes removed and MERGE_MSG edited",
         .hooks = {"commit-msg"},
         .user =
             [this](GitRepo const& r) {
                 for (auto const& notes : std::filesystem::directory_iterator(folders.data() / "git-merge-notes"))
                     std::filesystem::remove(notes.path());
                 write_text(r.path() / ".git" / "MERGE_MSG", read_text(r.path() / ".git" / "MERGE_MSG") + "Ticket 7\n");
             },
         // Without the notes nothing tells the merge git's: it stays paused
         // as git left it, the user's message with it.
         .said = "the notes of what git had written by then are missing",
         .check =
             [](GitRepo const& r, auto const&, auto const& after_user) {
                 expect_holds(r, after_user);
                 EXPECT_NE(read_text(r.path() / ".git" / "MERGE_MSG").find("Ticket 7"), std::string::npos);
             }},
        {.name = "killed in commit-msg, then the user aborted the merge",
         .hooks = {"commit-msg"},
         .user = [](GitRepo const& r) { r.git({"merge", "--abort"}); },
         .check =
             [](GitRepo const& r, auto const&, auto const& after_user) {
                 expect_holds(r, after_user);
             }},
        {.name = "a hook's refusal git ended with, killed before the answer",
         .other_hooks = {{"commit-msg", "exit 1\n"}},
         // The first look at MERGE_HEAD after git has ended.
         .steps = {{"rev-parse --verify --quiet MERGE_HEAD", std::string(kKillWriter) + "; exit 0", ""}},
         .check =
             [](GitRepo const& r, auto const&, auto const& after_user) {
                 // The merge stays paused, as the call answers it.
                 expect_holds(r, after_user);
                 EXPECT_NE(checkout_state(r).at("MERGE_HEAD"), "(none)");
             }},
        {.name = "conflicts git paused on, killed right after",
         .conflicting = true,
         .other_hooks = {{"commit-msg", "exit 0\n"}},
         .steps = {{"merge --no-ff", "", std::string(kKillWriter)}},
         .check =
             [](GitRepo const& r, auto const&, auto const& after_user) {
                 expect_holds(r, after_user);
                 EXPECT_NE(r.git({"ls-files", "-u"}), "");
             }},
        {.name = "killed in post-merge, after the merge commit",
         .hooks = {"post-merge"},
         .check =
             [](GitRepo const& r, auto const& before, auto const&) {
                 EXPECT_EQ(r.git({"rev-parse", "HEAD^1"}), line_of(before, "HEAD"));
                 EXPECT_EQ(r.git({"rev-parse", "HEAD^2"}), r.git({"rev-parse", "feature"}));
                 auto now = checkout_state(r);
                 EXPECT_EQ(now["status"], "0 !! build.log\n");
                 for (char const* state : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE"})
                     EXPECT_EQ(now[state], "(none)") << state;
             }},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        auto const& c = cases[n];
        SCOPED_TRACE(c.name);
        GitRepo const r(dir / "cases" / std::to_string(n));
        feature_to_merge(r, c.conflicting);
        for (auto const& hook : c.hooks) install_hook(r, hook, killing_hook());
        for (auto const& [hook, body] : c.other_hooks) install_hook(r, hook, body);
        auto before = checkout_state(r);
        before["reflog subjects"] = reflog_of_head(r);
        ASSERT_NO_FATAL_FAILURE(merge_killed(r, c.steps, n));
        if (c.user) c.user(r);
        auto const after_user = checkout_state(r);
        WarningCapture const log;
        auto report = recover();
        EXPECT_EQ(report.settled, 1u) << report.describe() << (report.lines.empty() ? "" : ": " + report.lines.front());
        EXPECT_EQ(write_records(), 0u);
        if (!c.said.empty()) {
            EXPECT_NE(log.text().find(c.said), std::string::npos) << log.text();
        }
        c.check(r, before, after_user);
        // Settled: a second pass finds nothing, and the next merge is the user's to make.
        EXPECT_EQ(recover().settled, 0u);
    }
}

// The recovery itself killed at each of its steps, then the next start's:
// the checkout ends as one that ran whole leaves it (HEAD's reflog noting the
// reset once, or, killed right before the note, not at all).
TEST_F(KilledCheckoutMerge, ARecoveryKilledAtItsStepsEndsAsOneThatRanWhole) {
    struct Case {
        char const* name;
        GitInterposer::Step step;
        bool noted;                      // HEAD's reflog notes the reset
        std::optional<UnlinkStep> unlink = std::nullopt;  // the removal that kills it instead
    } const cases[] = {
        {"killed before its read of the reviewed tree", {"read-tree -m -u", std::string(kKillWriter) + "; exit 0", ""},
         true},
        {"killed once the read wrote the files, before the index was placed", {"read-tree -m -u", "", kKillWriter},
         true},
        {"killed before HEAD's reflog noted the reset",
         {"reset: moving to HEAD", std::string(kKillWriter) + "; exit 0", ""}, false},
        // MERGE_MSG and MERGE_MODE gone, AUTO_MERGE and MERGE_HEAD still
        // there: git's, as the recovery noted before it began.
        {"killed once it removed some of the merge state", {}, true, UnlinkStep{".git", "AUTO_MERGE"}},
    };
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        auto const& c = cases[n];
        SCOPED_TRACE(c.name);
        GitRepo const r(dir / "recoveries" / std::to_string(n));
        feature_to_merge(r);
        install_hook(r, "commit-msg", killing_hook());
        auto before = checkout_state(r);
        before["reflog subjects"] = reflog_of_head(r);
        ASSERT_NO_FATAL_FAILURE(merge_killed(r, {}, 100 + n));
        if (c.unlink) {
            EXPECT_TRUE(kill_at_unlink([&] { (void)recover(); }, *c.unlink).killed());
        } else {
            GitInterposer crash(dir / "interposer" / ("recovery-" + std::to_string(n)), {c.step});
            EXPECT_TRUE(killed_while_running([&] { (void)recover(); }));
        }
        expect_settled();
        if (c.noted) {
            expect_aborted(r, before);
        } else {
            expect_holds(r, before, {"ORIG_HEAD"});
        }
    }
}

// A pre-merge-commit hook that stages a file of its own making.
constexpr char const* kStagingHook = "echo generated > generated.txt && git add generated.txt\n";

TEST_F(KilledMergeAndAbortedTwin, TheRecoveryEndsAsGitsAbortOfTheSameKillWhereverItIsKilledItself) {
    // How the recovery is killed: at the exit of a rename to a name, or at the
    // removal of a merge state file.
    struct RecoveryKill {
        std::string renamed;
        std::optional<UnlinkStep> unlink = std::nullopt;
    };
    struct Case {
        char const* name;
        std::map<std::string, std::string> hooks;  // the repository's own, in both
        bool before_the_notes;                     // git killed as it starts its next hook point, before its notes
        std::vector<RecoveryKill> recovery_kills;  // the recoveries killed before the one that runs whole
    };
    std::vector<Case> const cases = {
        {"a hook staged a file, killed at the next point", {{"pre-merge-commit", kStagingHook}}, false, {}},
        {"a hook staged a file, killed at the next point, the recovery killed once it placed the index",
         {{"pre-merge-commit", kStagingHook}}, false, {{"index"}}},
        {"git killed past a point before its next notes, the recovery killed once it noted its settling",
         {}, true, {{".merge-notes"}}},
        {"git killed past a point before its next notes, the recovery killed once it placed the index",
         {}, true, {{"index"}}},
        {"git killed past a point before its next notes, the recovery killed once it placed the index and again "
         "once it removed MERGE_MSG",
         {}, true, {{"index"}, {"", UnlinkStep{".git", "MERGE_MSG"}}}},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        auto const& c = cases[n];
        SCOPED_TRACE(c.name);
        GitRepo const r(dir / "cases" / std::to_string(n));
        GitRepo const twin(dir / "twins" / std::to_string(n));
        for (GitRepo const* each : {&r, &twin}) {
            feature_to_merge(*each);
            for (auto const& [hook, body] : c.hooks) install_hook(*each, hook, body);
        }
        ASSERT_EQ(r.git({"rev-parse", "HEAD", "feature"}), twin.git({"rev-parse", "HEAD", "feature"}));

        // git killed in the twin as it runs prepare-commit-msg, the point
        // after the one the merge passed.
        install_hook(twin, "prepare-commit-msg", "kill -KILL $PPID\n");
        EXPECT_NE(twin.try_git({"merge", "--no-ff", "refs/heads/feature"}).code, 0);
        ASSERT_TRUE(std::filesystem::exists(twin.path() / ".git" / "MERGE_HEAD"));
        twin.git({"merge", "--abort"});

        if (c.before_the_notes) {
            // A hook of the repository's makes the merge git's own; git is
            // killed as it starts the hook program's notes there.
            install_hook(r, "prepare-commit-msg", "exit 0\n");
            auto p = git_write::merge_branch_preview(r.path(), "feature");
            ASSERT_TRUE(p) << p.error().message;
            git_write::MergeRequest const request{"feature", p->target_branch, p->source_sha, p->target_sha,
                                                  std::nullopt};
            EXPECT_TRUE(
                kill_at_exec([&] { (void)git_write::merge_branch(r.path(), request); }, "/prepare-commit-msg").killed());
            EXPECT_EQ(write_records(), 1u);
        } else {
            install_hook(r, "prepare-commit-msg", killing_hook());
            ASSERT_NO_FATAL_FAILURE(merge_killed(r, {}, n));
        }
        ASSERT_TRUE(std::filesystem::exists(r.path() / ".git" / "MERGE_MSG"));
        if (c.before_the_notes) {
            // git had written MERGE_HEAD, MERGE_MSG and MERGE_MODE since its last notes.
            std::string notes;
            for (auto const& f : std::filesystem::directory_iterator(folders.data() / "git-merge-notes"))
                notes += read_text(f.path());
            ASSERT_NE(notes.find("\npoint pre-merge-commit\n"), std::string::npos) << notes;
            ASSERT_NE(notes.find("\nMERGE_MSG absent\n"), std::string::npos) << notes;
        }
        for (auto const& kill : c.recovery_kills) {
            auto const end = kill.unlink ? kill_at_unlink([&] { (void)recover(); }, *kill.unlink)
                                         : kill_after_rename([&] { (void)recover(); }, kill.renamed);
            EXPECT_TRUE(end.killed()) << "the recovery ran whole";
        }
        expect_settled();
        expect_as_twin(r, twin);
        EXPECT_EQ(recover().settled, 0u);
    }
}

// The recovery killed once it noted its settling or once it placed the
// index, then the user's act on the checkout, then the next start, against
// a twin where plain git was killed at the same point of the merge and the
// user's act (or git merge --abort, where the recovery had already undone
// the merge) ran on git's paused merge: what the user did is kept, and
// MERGE_HEAD never stands over an index already brought back, and a merge
// the user made anew (its MERGE_HEAD byte for byte the old one's) is theirs.
TEST_F(KilledMergeAndAbortedTwin, ARecoveryCutShortKeepsWhatTheUserDidMeanwhile) {
    namespace fs = std::filesystem;
    std::string const ticket = "Ticket 7\n";
    auto const add_to_merge_msg = [&](GitRepo const& r) {
        write_text(r.path() / ".git" / "MERGE_MSG", read_text(r.path() / ".git" / "MERGE_MSG") + ticket);
    };
    // The locks the killed recovery held, removed as git's refusal tells the
    // user to once no git runs.
    auto const unlocked = [](std::vector<std::string> args) {
        return [args](GitRepo const& r) {
            for (char const* lock : {"index.lock", "HEAD.lock"}) fs::remove(r.path() / ".git" / lock);
            r.git(args);
        };
    };
    struct Case {
        char const* name;
        std::string killed_after;                      // the rename the first recovery is killed after
        std::function<void(GitRepo const&)> user;      // on the checkout the killed recovery left
        std::function<void(GitRepo const&)> twin;      // on plain git's paused merge
        char const* said;                              // what the log says of it
        bool kept_message = false;                     // the user's MERGE_MSG is kept aside
        bool removal = false;                          // killed after a removal of that name, not a rename
    };
    // git merge --abort, then the same merge again: the user's own paused merge.
    auto const merged_again = [](GitRepo const& r) {
        for (char const* lock : {"index.lock", "HEAD.lock"}) fs::remove(r.path() / ".git" / lock);
        r.git({"merge", "--abort"});
        r.git({"merge", "-q", "--no-ff", "--no-commit", "-m", "Merge feature", "feature"});
    };
    std::vector<Case> const cases = {
        {"killed once it placed the index, then the user added to MERGE_MSG", "index", add_to_merge_msg,
         [](GitRepo const& t) { t.git({"merge", "--abort"}); }, "where git's next commit does not take it", true},
        {"killed once it noted its settling, then git merge --quit", ".merge-notes",
         [](GitRepo const& r) { r.git({"merge", "--quit"}); }, [](GitRepo const& t) { t.git({"merge", "--quit"}); },
         "the checkout is left as the user left it"},
        {"killed once it noted its settling, then git reset", ".merge-notes", unlocked({"reset", "-q"}),
         [](GitRepo const& t) { t.git({"reset", "-q"}); }, "the checkout is left as the user left it"},
        {"killed once it noted its settling, then git reset and one file checked out",
         ".merge-notes",
         [&](GitRepo const& r) {
             unlocked({"reset", "-q"})(r);
             r.git({"checkout", "--", "s.txt"});
         },
         [](GitRepo const& t) {
             t.git({"reset", "-q"});
             t.git({"checkout", "--", "s.txt"});
         },
         "stand neither as before the undoing nor as after it"},
        {"killed once it noted its settling, then the user added to MERGE_MSG", ".merge-notes", add_to_merge_msg,
         add_to_merge_msg, "the checkout is left as the user left it"},
        {"killed once it noted its settling, then git merge --abort", ".merge-notes", unlocked({"merge", "--abort"}),
         [](GitRepo const& t) { t.git({"merge", "--abort"}); }, "holds nothing of it to undo"},
        {"killed once it placed the index, then git merge --abort and the same merge again", "index", merged_again,
         merged_again, "the user has merged again since"},
        {"killed once it removed MERGE_MSG, then git merge --abort and the same merge again", "MERGE_MSG",
         merged_again, merged_again, "the user has merged again since", false, true},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        auto const& c = cases[n];
        SCOPED_TRACE(c.name);
        GitRepo const r(dir / "acts" / std::to_string(n));
        GitRepo const twin(dir / "act-twins" / std::to_string(n));
        feature_to_merge(r);
        feature_to_merge(twin);
        ASSERT_EQ(r.git({"rev-parse", "HEAD", "feature"}), twin.git({"rev-parse", "HEAD", "feature"}));

        install_hook(twin, "prepare-commit-msg", "kill -KILL $PPID\n");
        EXPECT_NE(twin.try_git({"merge", "--no-ff", "refs/heads/feature"}).code, 0);
        ASSERT_TRUE(fs::exists(twin.path() / ".git" / "MERGE_HEAD"));
        c.twin(twin);

        install_hook(r, "prepare-commit-msg", killing_hook());
        ASSERT_NO_FATAL_FAILURE(merge_killed(r, {}, 300 + n));
        auto const killed = c.removal ? kill_after_unlink([&] { (void)recover(); }, c.killed_after)
                                      : kill_after_rename([&] { (void)recover(); }, c.killed_after);
        EXPECT_TRUE(killed.killed()) << "the recovery ran whole";
        c.user(r);

        WarningCapture const log(WarningCapture::From::Information);
        expect_settled();
        EXPECT_NE(log.text().find(c.said), std::string::npos) << log.text();
        expect_as_twin(r, twin);
        std::vector<std::string> aside;
        for (auto const& entry : fs::directory_iterator(r.path() / ".git"))
            if (entry.path().filename().string().starts_with("MERGE_MSG.moved-aside-")) aside.push_back(read_text(entry));
        if (c.kept_message) {
            EXPECT_EQ(aside.size(), 1u);
            if (!aside.empty()) EXPECT_TRUE(aside.front().ends_with(ticket)) << aside.front();
        } else {
            EXPECT_TRUE(aside.empty());
        }
        EXPECT_EQ(recover().settled, 0u);
    }
}

// Notes that are not the application's own (reached through a link,
// written through a link) tell nothing: the merge is left as git left it,
// the log names them, and the sweep of old notes never removes through the
// link.
TEST_F(KilledCheckoutMerge, NotesThatAreNotTheApplicationsOwnLeaveTheMergeAsGitLeftIt) {
    namespace fs = std::filesystem;
    fs::path const folder = folders.data() / "git-merge-notes";
    fs::path const elsewhere = dir / "elsewhere";
    std::string const orphan = "00000000-0000-4000-8000-000000000000.merge-notes";
    struct Case {
        char const* name;
        // Given the notes file the killed merge left, makes the notes
        // place hostile; answers the path the log names.
        std::function<fs::path(fs::path const& notes)> make;
    };
    std::vector<Case> const cases = {
        {"the notes' folder a link to a folder holding the notes",
         [&](fs::path const& notes) {
             fs::rename(folder, elsewhere);
             write_text(elsewhere / orphan, "an orphan's notes, which are not the sweep's to take\n");
             fs::permissions(elsewhere / orphan, fs::perms::owner_read | fs::perms::owner_write);
             fs::create_directory_symlink(elsewhere, folder);
             (void)notes;
             return folder;
         }},
        {"the notes a link to the notes",
         [&](fs::path const& notes) {
             fs::create_directories(elsewhere);
             fs::rename(notes, elsewhere / "notes");
             fs::create_symlink(elsewhere / "notes", notes);
             return notes;
         }},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        auto const& c = cases[n];
        SCOPED_TRACE(c.name);
        fs::remove_all(elsewhere);
        GitRepo const r(dir / "hostile" / std::to_string(n));
        feature_to_merge(r);
        install_hook(r, "commit-msg", killing_hook());
        ASSERT_NO_FATAL_FAILURE(merge_killed(r, {}, 200 + n));
        std::vector<fs::path> notes;
        for (auto const& entry : fs::directory_iterator(folder)) notes.push_back(entry.path());
        ASSERT_EQ(notes.size(), 1u);
        fs::path const named = c.make(notes.front());
        auto const after_kill = checkout_state(r);
        std::map<fs::path, std::string> beside;
        for (auto const& entry : fs::directory_iterator(elsewhere)) beside[entry.path()] = read_text(entry.path());

        WarningCapture const log;
        auto report = recover();
        EXPECT_EQ(report.settled, 1u) << report.describe();
        expect_holds(r, after_kill);
        EXPECT_NE(log.text().find(named.string() + " "), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("cannot be told"), std::string::npos) << log.text();
        for (auto const& [file, text] : beside) {
            if (!fs::exists(file)) {
                ADD_FAILURE() << file << " was removed";
                continue;
            }
            EXPECT_EQ(read_text(file), text) << file;
        }
        EXPECT_TRUE(fs::exists(fs::symlink_status(folder)));
        fs::remove_all(folder);
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
    }
}

// Notes with another name too (a hard-link copy of the data folder) are the
// merge's own: the merge killed in commit-msg is recovered as its notes tell
// (taken back, as git's abort leaves it), and the other name keeps its file.
TEST_F(KilledCheckoutMerge, NotesWithASecondNameAreTheMergesOwn) {
    namespace fs = std::filesystem;
    GitRepo const r(dir / "second-name");
    feature_to_merge(r);
    install_hook(r, "commit-msg", killing_hook());
    auto before = checkout_state(r);
    before["reflog subjects"] = reflog_of_head(r);
    ASSERT_NO_FATAL_FAILURE(merge_killed(r, {}, 300));
    std::vector<fs::path> notes;
    for (auto const& entry : fs::directory_iterator(folders.data() / "git-merge-notes")) notes.push_back(entry.path());
    ASSERT_EQ(notes.size(), 1u);
    fs::path const elsewhere = dir / "elsewhere" / "notes";
    fs::create_directories(elsewhere.parent_path());
    fs::create_hard_link(notes.front(), elsewhere);
    std::string const kept = read_text(elsewhere);
    auto report = recover();
    EXPECT_EQ(report.settled, 1u) << report.describe() << (report.lines.empty() ? "" : ": " + report.lines.front());
    EXPECT_EQ(write_records(), 0u);
    expect_aborted(r, before);
    EXPECT_EQ(read_text(elsewhere), kept);
}

}  // namespace
}  // namespace ravel::test
