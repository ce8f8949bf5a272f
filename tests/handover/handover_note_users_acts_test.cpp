// The save of a handover note cut where its git runs can be held (before its
// commit is built, before the branch moves to it, once the branch moved and
// before the index has the note), then one of the user's everyday acts, then
// two starts. A note the branch holds (its own commit, under a commit of the
// user's made while the index lacked it) is never removed, as plain git's
// `git add` and `git commit` cut at the same point never remove it; nor is
// one whose own commit the branch moved to and the user's reset or amend
// moved it off again (HEAD's reflog still names it), which stays untracked
// where the user's act left it; nor, once the user emptied or pruned the
// reflogs, one whose commit was made, as nothing tells then whether the
// branch ever stood on it. A note never committed goes, with the folders the
// save made for it, and so does one whose commit the reflogs prove the branch
// and HEAD never stood on, unless the user took it up (staged, committed or
// changed it); the rest of the checkout is then as plain git's twin has it,
// and the same save asked again succeeds. A HEAD the user gave another name
// at the note's commit, or detached there, has the index hold the note,
// wherever the branch stands since. Each start settles once and says what it
// did.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/lines_and_reads.h"
#include "handover/artifact_commit.h"
#include "handover/artifact_recovery.h"
#include "support/checkout_state.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/killed_write.h"
#include "support/private_write_folders.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/users_acts.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

struct HandoverNoteUsersActs : UsersActsTest {
    ScopedEnv env;

    HandoverNoteUsersActs() { env.set("RAVELTHORN_HOME", (dir / "rh").string()); }

    // The session branch with a.txt and c.txt, a commit of its own on
    // main's; c.txt edited since.
    static void session_checkout(GitRepo const& r) {
        r.write("a.txt", "a\n");
        r.write("c.txt", "c\n");
        r.commit_all("first");
        r.git({"switch", "-q", "-c", "session"});
        r.write("a.txt", "a\nsession\n");
        r.commit_all("session work");
        r.write("c.txt", "c\nwork in progress\n");
    }

    static git::IntentRecoveryReport start() {
        return git::recover_interrupted_writes(
            {{std::string(handover::kHandoverNoteWriteKind), handover::recover_interrupted_handover_note}});
    }

    static std::string note_in(GitRepo const& r) {
        auto const folder = r.path() / ".ravelthorn" / "handovers";
        if (!fs::exists(folder)) return {};
        for (auto const& entry : fs::directory_iterator(folder)) return entry.path().filename().string();
        return {};
    }
};

constexpr char kNote[] = "# Goal\nFinish the work.\n";

TEST_F(HandoverNoteUsersActs, ANoteTheBranchHoldsIsNeverRemovedAndOneNeverPublishedGoesWhole) {
    struct Cut {
        char const* name;
        GitInterposer::Step step;  // the app's git run it is killed at
        bool made;                 // the save made the note's commit
        bool published;            // the branch moved to the note's commit
        char const* twin_state;    // plain git's commit is killed in this reference-transaction state (none: no commit)
    };
    std::vector<Cut> const cuts = {
        {"before its commit is built", {"hash-object", std::string(kKillWriter) + "; exit 0", ""}, false, false,
         nullptr},
        {"before the branch moves", {"update-ref", std::string(kKillWriter) + "; exit 0", ""}, true, false,
         "prepared"},
        {"once the branch moved, before the index has the note", {"update-ref", "", kKillWriter}, true, true,
         "committed"},
    };
    using namespace users_acts;
    auto const note_path = [](GitRepo const& r) { return ".ravelthorn/handovers/" + note_in(r); };
    struct Row {
        UsersAct act;
        bool takes_up_the_note;  // the user stages, commits or changes the note itself
        // Where the note's commit is found once the branch moved to it: the
        // branch, below a commit of the user's, or off the branch where the
        // user's reset or amend took it (HEAD's reflog names it; kOwnCommit:
        // the note's commit itself, which no reflog names any more; empty:
        // git no longer has it).
        std::string holder = "session";
        bool indexed = true;        // the index holds the note once the branch moved to its commit
        std::string said = {};      // what the line says then
        // Where the save made its commit and the branch never moved to it,
        // what the line says where the act leaves no reflog that tells so,
        // and the note is kept; empty: the note goes.
        std::string said_unpublished = {};
        // Where plain git's twin holds the note once its branch moved: a
        // revision (":" its index; empty: nowhere, the file untracked);
        // none: the branch, or HEAD@{1} where ours is there.
        std::optional<std::string> twin_holder = std::nullopt;
    };
    auto const moved_off = [](char const* words) {
        return fmt::format("and the user's git moved session off it since ({}), to ", words);
    };
    std::string const kept_untracked = "the note stays as it is, untracked, as its commit ";
    // The reflogs emptied or pruned after the user's act: neither tells
    // whether session ever stood on the note's commit.
    std::string const untold =
        "neither session's reflog nor HEAD's holds every move since the write began, so whether session moved to it "
        "cannot be told; " + kept_untracked;
    std::string const gone =
        "so whether session moved to it cannot be told; the note stays as it is, untracked, though git no longer has "
        "its commit ";
    auto const then_expired = [](char const* name, std::vector<std::string> act,
                                 std::vector<std::string> expire = {"--expire=now"}) {
        expire.insert(expire.begin(), {"reflog", "expire"});
        expire.push_back("--all");
        return UsersAct{fmt::format("{} and git {}", name, fmt::join(expire, " ")), [act, expire](GitRepo const& r) {
                            r.git(act);
                            r.git(expire);
                        }};
    };
    std::string const kOwnCommit = "the note's commit";
    // Both reflogs hold every move since the save began, and neither names
    // the note's commit.
    std::string const never_published =
        "(session does not hold it, and neither its reflog nor HEAD's names it); the note it had written is "
        "removed, with what it had made for it, and its commit, never published, is left to git's own pruning";
    std::vector<Row> const rows = {
        {nothing(), false},
        {edit("c.txt"), false},
        {{"git add -A", [](GitRepo const& r) { r.git({"add", "-A"}); }}, true},
        {commit_all("c.txt"), false, "session~1", false},
        {{"git add -A and git commit", [](GitRepo const& r) {
              r.git({"add", "-A"});
              r.git({"commit", "-q", "-m", "mine"});
          }},
         true, "session~1"},
        {{"an edit of the note", [&](GitRepo const& r) { append(r, note_path(r)); }}, true},
        // HEAD on the note's commit under another name, or detached there,
        // the branch left there or taken back to the commit before: the
        // commit is the checkout's, and the index holds the note as after
        // the twin's commit.
        {switch_away(), false, "session", true, "under another name since; it is finished where HEAD is"},
        {detach(), false, "session", true, "under another name since; it is finished where HEAD is"},
        {rename_and_take_back("session"), false, "HEAD", true,
         "under another name since, with refs/heads/session back at ", {}, "HEAD"},
        {detach_and_take_back("session"), false, "HEAD", true,
         "under another name since, with refs/heads/session back at ", {}, "HEAD"},
        {checkout_path("c.txt"), false},
        {{"git reset --soft HEAD~1", [](GitRepo const& r) { r.git({"reset", "-q", "--soft", "HEAD~1"}); }}, false,
         "HEAD@{1}", false, moved_off("reset: moving to HEAD~1")},
        {{"git add of an edit of c.txt and git commit --amend",
          [](GitRepo const& r) {
              r.git({"add", "c.txt"});
              r.git({"commit", "-q", "--amend", "-m", "mine"});
          }},
         false, "HEAD@{1}", false, moved_off("commit (amend): mine")},
        {{"git commit -a --amend", [](GitRepo const& r) { r.git({"commit", "-q", "-a", "--amend", "-m", "mine"}); }},
         false, "HEAD@{1}", false, kept_untracked},
        {{"git reset --hard", [](GitRepo const& r) { r.git({"reset", "-q", "--hard"}); }}, false},
        {then_expired("git reset --soft HEAD~1", {"reset", "-q", "--soft", "HEAD~1"}), false, kOwnCommit, false,
         untold, untold, ":"},
        {then_expired("git reset --mixed HEAD~1", {"reset", "-q", "--mixed", "HEAD~1"}), false, kOwnCommit, false,
         untold, untold, ""},
        {then_expired("git commit -a --amend", {"commit", "-q", "-a", "--amend", "-m", "mine"}), false, kOwnCommit,
         false, untold, untold, "session"},
        // Pruned of every entry that names a commit no longer reachable
        // (the reset's own among them): the reset's ORIG_HEAD still names
        // the note's commit, which HEAD stood on.
        {then_expired("git reset --soft HEAD~1", {"reset", "-q", "--soft", "HEAD~1"}, {"--expire-unreachable=now"}),
         false, kOwnCommit, false, "and the user's git moved session off it since, to ", untold, ":"},
        // Pruned so after an amend, which leaves no ORIG_HEAD: what is left
        // of the reflogs ends where session stood before the amend.
        {then_expired("git commit -a --amend", {"commit", "-q", "-a", "--amend", "-m", "mine"},
                      {"--expire-unreachable=now"}),
         false, kOwnCommit, false, untold, untold, "session"},
        // The commit itself pruned once no reflog kept it.
        {{"git reset --soft HEAD~1, git reflog expire --expire=now --all and git prune --expire=now",
          [](GitRepo const& r) {
              r.git({"reset", "-q", "--soft", "HEAD~1"});
              r.git({"reflog", "expire", "--expire=now", "--all"});
              r.git({"prune", "--expire=now"});
          }},
         false, "", false, gone, gone, ":"},
        // HEAD's reflog emptied alone: session's tells that session never
        // moved to the note's commit, but nothing tells whether HEAD stood
        // on it.
        {{"git reflog expire --expire=now HEAD",
          [](GitRepo const& r) { r.git({"reflog", "expire", "--expire=now", "HEAD"}); }},
         false, "session", true, {},
         "names it), and HEAD's reflog does not hold every move since the write began, so whether HEAD stood on it "
         "cannot be told; " + kept_untracked},
        // A branch of the user's at the commit git fsck finds unreachable
        // (none, where the branch holds the note's commit or none was made:
        // HEAD): a ref holds the note's commit, so the note is that commit's.
        {{"git branch keep at the commit git fsck finds unreachable",
          [](GitRepo const& r) {
              std::string at = "HEAD";
              std::string_view const unreachable = "unreachable commit ";
              std::string const found = r.git({"fsck", "--unreachable", "--no-reflogs"});
              for (auto const line : text_lines(found))
                  if (line.starts_with(unreachable)) at = std::string(line.substr(unreachable.size()));
              r.git({"branch", "keep", at});
          }},
         false, "session", true, {}, "names it), and refs/heads/keep holds it; " + kept_untracked},
    };
    std::size_t n = 0;
    for (auto const& cut : cuts) {
        for (auto const& row : rows) {
            SCOPED_TRACE(fmt::format("cut {}, then {}", cut.name, row.act.name));
            ++n;
            GitRepo const r(dir / "app" / std::to_string(n));
            session_checkout(r);
            std::string const head = r.git({"rev-parse", "HEAD"});
            r.git({"add", "-A"});
            std::string const tree = r.git({"write-tree"});
            r.git({"reset", "-q"});
            {
                GitInterposer interposed(dir / "interposer" / std::to_string(n), {cut.step});
                ASSERT_TRUE(killed_while_running(
                    [&] { (void)handover::commit_handover_artifact_unlocked(r.path(), "session", head, tree, kNote); }));
            }
            std::string const note = note_in(r);
            ASSERT_FALSE(note.empty());
            std::string const path = ".ravelthorn/handovers/" + note;
            std::string const own = r.git({"rev-parse", "session"});
            ASSERT_EQ(own != head, cut.published);
            // Plain git's twin: the same note written, `git add` and `git
            // commit`, cut at the same point.
            GitRepo const twin(dir / "twin" / std::to_string(n));
            session_checkout(twin);
            twin.write(path, kNote);
            if (cut.twin_state) {
                twin.git({"add", "--", path});
                install_hook(twin, "reference-transaction", twin_killing_hook(cut.twin_state));
                EXPECT_NE(twin.try_git({"commit", "-q", "-m", "handover"}).code, 0);
                fs::remove(twin.path() / ".git" / "hooks" / "reference-transaction");
            }
            for (GitRepo const* each : {&r, &twin}) {
                remove_stale_locks(*each);
                row.act.act(*each);
            }

            // A note whose commit the branch moved to is that commit's and
            // stays, and so is one whose commit was made where the reflogs
            // cannot tell that the branch never moved to it; one never
            // committed or never published goes.
            bool const stays = row.takes_up_the_note || cut.published || (cut.made && !row.said_unpublished.empty());
            std::string const said = !stays ? (cut.made ? never_published : "the note it had written and never "
                                                                            "committed is removed")
                                     : cut.published                 ? row.said
                                     : !row.said_unpublished.empty() ? row.said_unpublished
                                                                     : "";
            expect_settled_once(r, folders, start,
                                "the save of the handover note " + path + " on session in " + r.path().string(), said,
                                "session");
            EXPECT_EQ(fs::exists(r.path() / path), stays);
            if (!stays) {
                // Gone with the folders the save made for it, and out of the
                // index; every other file is as plain git's twin has it, whose
                // note (staged, where the user's act did not drop it) stays.
                EXPECT_FALSE(fs::exists(r.path() / ".ravelthorn"));
                EXPECT_EQ(r.git({"ls-files", "--", path}), "");
                fs::remove(twin.path() / path);
                fs::remove(twin.path() / ".ravelthorn" / "handovers");
                fs::remove(twin.path() / ".ravelthorn");
                EXPECT_EQ(files_of(r.path()), files_of(twin.path()));
                // The same save, asked again of the checkout as it stands,
                // ends wholly after: the branch on its commit, which holds
                // the note alone over the commit it was asked on.
                if (r.try_git({"symbolic-ref", "-q", "HEAD"}).out != "refs/heads/session\n") continue;
                std::string const again = r.git({"rev-parse", "HEAD"});
                std::vector<std::string> const review{"GIT_INDEX_FILE=" + (dir / "review.index").string()};
                r.git({"add", "-A"}, {}, review);
                std::string const reviewed = r.git({"write-tree"}, {}, review);
                fs::remove(dir / "review.index");
                auto const saved =
                    handover::commit_handover_artifact_unlocked(r.path(), "session", again, reviewed, kNote);
                ASSERT_TRUE(saved) << saved.error().message << " / " << saved.error().raw;
                EXPECT_EQ(r.git({"rev-parse", "session"}), saved->commit_sha);
                EXPECT_EQ(r.git({"rev-parse", "session^"}), again);
                EXPECT_EQ(r.git({"diff-tree", "--no-commit-id", "--name-only", "-r", saved->commit_sha}),
                          saved->relative_path);
                EXPECT_EQ(r.git({"ls-files", "--", ".ravelthorn"}), saved->relative_path);
                EXPECT_EQ(folders.write_records(), 0u);
                continue;
            }
            // Plain git's twin had staged its note before its commit was
            // cut, so an act that drops staged files (a hard reset) drops it
            // too; ours, untracked, stays with the same bytes.
            if (!cut.published && !fs::exists(twin.path() / path)) twin.write(path, kNote);
            EXPECT_EQ(files_of(r.path()), files_of(twin.path()));
            if (!cut.published) continue;
            // The note's commit holds it, as the twin's does, on the branch
            // or where the user's reset or amend left it, and the
            // checkout's index follows it where the user's act did not leave
            // it out.
            std::string const twin_holder = row.twin_holder.value_or(row.holder == "HEAD@{1}" ? row.holder : "session");
            if (!twin_holder.empty()) {
                EXPECT_EQ(twin.git({"show", (twin_holder == ":" ? "" : twin_holder) + ":" + path}) + "\n", kNote);
            }
            if (!row.holder.empty()) {
                EXPECT_EQ(r.git({"show", (row.holder == kOwnCommit ? own : row.holder) + ":" + path}) + "\n", kNote);
            }
            EXPECT_EQ(r.git({"ls-files", "--stage", "--", path}) != "", row.indexed);
        }
    }
}

// With no reflog kept (core.logAllRefUpdates off), a note's commit the
// user's reset took off the branch cannot be told from one never
// published: the note is kept either way, as plain git keeps it.
TEST_F(HandoverNoteUsersActs, WithNoReflogKeptANoteWhoseCommitWasMadeIsKept) {
    struct Cut {
        char const* name;
        GitInterposer::Step step;
        bool published;
    };
    std::vector<Cut> const cuts = {
        {"before the branch moves", {"update-ref", std::string(kKillWriter) + "; exit 0", ""}, false},
        {"once the branch moved, then git reset --soft HEAD~1", {"update-ref", "", kKillWriter}, true},
    };
    std::size_t n = 0;
    for (auto const& cut : cuts) {
        SCOPED_TRACE(cut.name);
        ++n;
        GitRepo const r(dir / "unlogged" / std::to_string(n));
        r.git({"config", "core.logAllRefUpdates", "false"});
        session_checkout(r);
        ASSERT_NE(r.try_git({"reflog", "exists", "HEAD"}).code, 0);
        std::string const head = r.git({"rev-parse", "HEAD"});
        r.git({"add", "-A"});
        std::string const tree = r.git({"write-tree"});
        r.git({"reset", "-q"});
        {
            GitInterposer interposed(dir / "unlogged-interposer" / std::to_string(n), {cut.step});
            ASSERT_TRUE(killed_while_running(
                [&] { (void)handover::commit_handover_artifact_unlocked(r.path(), "session", head, tree, kNote); }));
        }
        std::string const path = ".ravelthorn/handovers/" + note_in(r);
        ASSERT_EQ(r.git({"rev-parse", "session"}) != head, cut.published);
        remove_stale_locks(r);
        if (cut.published) r.git({"reset", "-q", "--soft", "HEAD~1"});
        ASSERT_EQ(r.git({"rev-parse", "session"}), head);
        expect_settled_once(r, folders, start,
                            "the save of the handover note " + path + " on session in " + r.path().string(),
                            "neither session's reflog nor HEAD's is kept, so whether session moved to it cannot be "
                            "told; the note stays as it is, untracked, as its commit ",
                            "session");
        EXPECT_EQ(read_text(r.path() / path), kNote);
    }
}

}  // namespace
}  // namespace ravel::test
