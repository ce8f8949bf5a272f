#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "resolution_fixture.h"
#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "handover/concluded_merge.h"
#include "handover/merge_resolution_recovery.h"
#include "support/checkout_state.h"
#include "support/git_interposer.h"
#include "support/git_scenarios.h"
#include "support/killed_write.h"
#include "support/scoped_env.h"
#include "support/unlink_kill.h"
#include "support/users_acts.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

using handover::MergeResolutionPhase;

// An instance killed part way through finalisation, and the next start: the
// start's recovery brings the checkout to one of the two states the
// finalisation answers with. Killed right after the branch moved to the
// resolution's commit, the merge is concluded as `git commit` concludes it;
// killed right after a failed final proof moved the branch back, the merge
// state comes back byte for byte, and the resolution can be finalised again.
TEST_F(ResolutionRepo, AFinalisationKilledPartWayIsSettledByTheNextStart) {
    ScopedEnv env;
    env.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    repo.git({"config", "rerere.enabled", "true"});
    auto const late = source.path() / "late.txt";
    auto const count = dir / "ref-moves";
    struct Case {
        char const* name;
        int killed_at;  // the ref move the instance dies at: 1 forward, 2 back (the first then spoils the proof)
    };
    std::vector<Case> const cases = {{"killed right after the branch moved", 1},
                                     {"killed right after the branch was moved back", 2}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(count);
        std::filesystem::remove_all(repo.path() / ".git/rr-cache");
        ASSERT_TRUE(prepare());
        std::string const tree = resolve();
        auto const merge_state = merge_files(repo, source);
        install_hook(repo, "reference-transaction",
                     fmt::format("[ \"$1\" = committed ] || exit 0\n"
                                 "n=$(($(cat '{0}' 2>/dev/null || echo 0) + 1)); echo $n > '{0}'\n"
                                 "[ $n = 1 ] && [ {2} = 2 ] && echo late > '{1}'\n"
                                 "[ $n = {2} ] && kill -9 \"$RAVEL_TEST_VICTIM\"\n"
                                 "exit 0\n",
                                 count.string(), late.string(), c.killed_at));
        ASSERT_NO_FATAL_FAILURE(finalise_until_killed(*this, tree));
        std::string const moved = source.git({"rev-parse", "feature"});
        EXPECT_EQ(moved == source_head, c.killed_at == 2);

        auto const report = git::recover_interrupted_writes(
            {{std::string(git::kOwnedLockIntent), git::recover_owned_lock},
             {std::string(handover::kMergeResolutionIntent), handover::recover_merge_resolution}});
        EXPECT_EQ(report.failed + report.later, 0u) << report.describe();
        EXPECT_TRUE(git::read_write_intents(handover::kMergeResolutionIntent).empty());
        EXPECT_EQ(source.git({"rev-parse", "feature"}), moved);
        auto const left = merge_files(repo, source);
        if (c.killed_at == 1) {
            for (char const* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE"})
                EXPECT_EQ(left.at(name), "(none)") << name;
            EXPECT_EQ(left.at("MERGE_RR"), "");
            EXPECT_EQ(left.count("rr-cache/" + merge_state.at("MERGE_RR").substr(0, 40) + "/postimage"), 1u);
            EXPECT_EQ(state()->phase, MergeResolutionPhase::CompletedByAgent);
            source.git({"reset", "-q", "--hard", source_head});
            continue;
        }
        EXPECT_EQ(left, merge_state);
        std::filesystem::remove(late);
        auto again = state();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->phase, MergeResolutionPhase::ReadyToFinalize);
        ASSERT_TRUE(finalize(tree));
        EXPECT_EQ(merge_commits(), "1");
    }
}

// What the recovery leaves alone, or takes back, of a record whose checkout
// moved on in another way than the finalisation would have: each state made
// by hand from a prepared and resolved merge, the record as the finalisation
// writes it.
TEST_F(ResolutionRepo, TheRecoveryTouchesOnlyWhatTheFinalisationLeft) {
    auto const merge_head = repo.path() / ".git/worktrees/source/MERGE_HEAD";
    struct Case {
        char const* name;
        // From the resolution's commit on the branch, its merge state removed.
        std::function<void(std::string const& commit)> arrange;
        bool branch_back;                                       // the branch ends at the reviewed head
        std::optional<std::string> merge_head;                  // what MERGE_HEAD holds after; none: absent
    };
    std::vector<Case> const cases = {
        {"another merge's MERGE_HEAD beside the resolution's commit",
         [&](std::string const&) { write_text(merge_head, fork + "\n"); }, false, fork + "\n"},
        {"the branch back, the index reset by the user",
         [&](std::string const& commit) {
             source.git({"update-ref", "refs/heads/feature", source_head, commit});
             source.git({"reset", "-q"});
         },
         true, std::nullopt},
        {"the branch moved on by the user", [&](std::string const& commit) {
             source.git({"update-ref", "refs/heads/feature", fork, commit});
         }, false, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(prepare());
        std::string const tree = resolve();
        auto state = handover::read_merge_state(source.path(), base_head);
        ASSERT_TRUE(state);
        std::string const commit = source.git({"commit-tree", tree, "-p", source_head, "-p", base_head, "-m", "m"});
        source.git({"update-ref", "refs/heads/feature", commit, source_head});
        ASSERT_TRUE(handover::remove_merge_state(source.path(), *state));
        c.arrange(commit);
        std::string const branch = source.git({"rev-parse", "feature"});
        git::PendingIntent const intent{{}, "id", std::string(handover::kMergeResolutionIntent), source.path(), {}, 0,
                                        handover::merge_resolution_record(expected(), commit, tree, *state)};
        auto const settled = handover::recover_merge_resolution(intent);
        ASSERT_TRUE(settled) << settled.error();
        EXPECT_EQ(*settled, git::RecoveryOutcome::Settled);
        EXPECT_EQ(source.git({"rev-parse", "feature"}), c.branch_back ? source_head : branch);
        EXPECT_EQ(std::filesystem::exists(merge_head) ? std::optional(read_text(merge_head)) : std::nullopt, c.merge_head);
        EXPECT_FALSE(std::filesystem::exists(merge_head.parent_path() / "MERGE_MSG"));
        source.try_git({"merge", "--abort"});
        std::filesystem::remove(merge_head);
        source.git({"reset", "-q", "--hard", source_head});
    }
    // A record naming a file that is no part of a merge's state is refused.
    auto record = handover::merge_resolution_record(expected(), source_head, source.git({"write-tree"}),
                                                    handover::MergeState{{}, base_head, 0644, {{"config", "x", 0644}}});
    git::PendingIntent const forged{{}, "id", std::string(handover::kMergeResolutionIntent), source.path(), {}, 0, record};
    EXPECT_FALSE(handover::recover_merge_resolution(forged));
}


// The finalisation killed right after it removed a file of the merge state
// (rerere on), or at its git rerere run, then the next start, against a twin
// where plain `git commit` concluded the same merge (cut before its rerere
// where ours was cut there). Killed after MERGE_MSG went, the start
// concludes the merge; killed between MERGE_HEAD's removal and rerere, the
// start makes rerere's record: either way MERGE_RR is emptied and rr-cache
// holds the resolution, as git commit leaves them. A file the user changed
// after the kill is no resolution: it is taken out of MERGE_RR unrecorded, so
// neither the start nor the user's next commit records the later text. A
// merge, a reset or an amend of the user's over the cut (the reflogs emptied
// since or not) is the user's hand: the resolution's commit stays where the
// user's git left it, nothing of the user's is written, and rerere records
// nothing, as plain git's twin given the same act has it. HEAD given another
// name at the resolution's commit, or detached there, with the branch taken
// back: the commit is the checkout's, and rerere records the resolution as
// after the twin's commit and the same act. Two starts each; the second
// finds nothing.
TEST(ResolutionKilledAtItsMergeState, TheNextStartLeavesWhatGitCommitLeaves) {
    TempDir dir;
    ScopedEnv env;
    env.set("GIT_AUTHOR_DATE", "1700000000 +0000")
        .set("GIT_COMMITTER_DATE", "1700000000 +0000")
        .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    struct Case {
        char const* name;
        char const* removed;  // the file the finalisation dies right after removing; none: killed at its git rerere run
        bool changed_since;   // the user writes the resolved file anew before the start
        std::string told;     // what the start's line says it did, right after the write
        // The user's act before the start, alike in both checkouts.
        std::function<void(GitRepo const&)> act = nullptr;
        std::string also = {};  // more the line says
    };
    auto const merge_topic = [](GitRepo const& r) { EXPECT_NE(r.try_git({"merge", "-q", "topic"}).code, 0); };
    // An act once the locks a killed finalisation held are removed, as git's
    // refusal tells the user to (none stands in the twin's checkout).
    auto const unlocked = [](std::function<void(GitRepo const&)> act) {
        return [act](GitRepo const& r) {
            std::filesystem::path const git_dir = r.git({"rev-parse", "--absolute-git-dir"});
            for (char const* lock : {"HEAD.lock", "index.lock"}) std::filesystem::remove(git_dir / lock);
            act(r);
        };
    };
    std::vector<Case> const cases = {
        {"killed right after MERGE_MSG went", "/MERGE_MSG", false,
         "was cut short once its commit stood; the merge is concluded as git commit concludes it\n"},
        {"killed right after MERGE_HEAD went", "/MERGE_HEAD", false,
         "was cut short before rerere recorded the resolution; rerere records it now\n"},
        {"killed right after MERGE_HEAD went, the file changed since", "/MERGE_HEAD", true,
         "was cut short before rerere recorded the resolution; rerere records it now; the user's changes are kept "
         "as the user has them: c.txt (changed since, so rerere does not take it for the resolution)\n"},
        {"killed at its git rerere run, then the user's git merge topic stopping on a conflict", nullptr, false,
         "was cut short once its commit stood; it stays at its commit ", merge_topic,
         " on feature, and rerere records nothing of it: MERGE_RR is left to the user's merge; the user's changes "
         "are kept as the user has them: a merge of the user's in progress (MERGE_HEAD "},
        {"killed at its git rerere run, then the user's git reset --soft HEAD~1", nullptr, false,
         "was cut short once its commit stood, and the user's git moved feature off it since (reset: moving to "
         "HEAD~1), to ",
         [](GitRepo const& r) { r.git({"reset", "-q", "--soft", "HEAD~1"}); },
         "the merge state stays gone, and rerere records nothing now: MERGE_RR is left for the user's next commit"},
        // With the reflogs emptied nothing tells how feature went back, but
        // the merge state is gone, so the branch had moved to the commit.
        {"killed at its git rerere run, then the user's git reset --soft HEAD~1 and git reflog expire --expire=now "
         "--all",
         nullptr, false, "was cut short once its commit stood; it is left as the user has it: its commit ",
         [](GitRepo const& r) {
             r.git({"reset", "-q", "--soft", "HEAD~1"});
             r.git({"reflog", "expire", "--expire=now", "--all"});
         },
         "the merge state stays gone, and rerere records nothing now: MERGE_RR is left for the user's next commit; "
         "the user's changes are kept as the user has them: a move of feature back to "},
        // HEAD renamed at the resolution's commit, or detached there, with
        // feature taken back: git's switch clears the merge's state itself,
        // MERGE_RR with it, and nothing is left to record.
        {"killed at its git rerere run, then the user's git switch -c mine && git branch -f feature HEAD~1", nullptr,
         false, "was cut short once its commit stood, and HEAD stands at ",
         users_acts::rename_and_take_back("feature").act,
         " under another name since, with refs/heads/feature back at "},
        {"killed at its git rerere run, then the user's git checkout --detach && git branch -f feature HEAD~1",
         nullptr, false, "was cut short once its commit stood, and HEAD stands at ",
         users_acts::detach_and_take_back("feature").act,
         " under another name since, with refs/heads/feature back at "},
        // HEAD given another name by hand, which leaves the merge's state as
        // it stands: the merge is concluded as on feature.
        {"killed right after MERGE_MSG went, then the user's git branch mine && git symbolic-ref HEAD refs/heads/mine "
         "&& git branch -f feature HEAD~1",
         "/MERGE_MSG", false, "was cut short once its commit stood, and HEAD stands at ",
         unlocked([](GitRepo const& r) {
             r.git({"branch", "mine"});
             r.git({"symbolic-ref", "HEAD", "refs/heads/mine"});
             r.git({"branch", "-f", "feature", "HEAD~1"});
         }),
         " under another name since, with refs/heads/feature back at "},
        {"killed at its git rerere run, then the user's git commit --amend", nullptr, false,
         "was cut short, and the checkout has moved on since; it is left as it is",
         [](GitRepo const& r) { r.git({"commit", "-q", "--amend", "-m", "Merge main into feature, amended"}); }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        ResolutionLayout plain(dir / ("plain-" + std::to_string(i)));
        ResolutionLayout ours(dir / ("ours-" + std::to_string(i)));
        for (auto* l : {&plain, &ours}) {
            l->repo.git({"config", "rerere.enabled", "true"});
            // A branch of the user's that conflicts with the resolution.
            l->repo.git({"switch", "-q", "-c", "topic", l->fork});
            l->repo.write("c.txt", "topic\n");
            l->repo.commit_all("topic");
            l->repo.git({"switch", "-q", "main"});
        }
        handover::ResolutionExpectation const expected{"feature", ours.source_head, "main", ours.base_head};
        EXPECT_NE(plain.source.try_git({"merge", "--no-ff", "--no-commit", plain.base_head}).code, 0);
        ASSERT_TRUE(handover::prepare_merge_resolution_inner(ours.source.path(), expected));
        for (auto* l : {&plain, &ours}) {
            l->source.write("c.txt", "resolved\n");
            l->source.git({"add", "c.txt"});
        }
        std::string const tree = ours.source.git({"write-tree"});
        auto const finalise = [&] {
            (void)handover::finalize_merge_resolution_inner(ours.source.path(), expected, tree,
                                                            "Merge main into feature");
        };
        if (c.removed) {
            plain.source.git({"commit", "-q", "-m", "Merge main into feature"});
            auto const end = kill_after_unlink(finalise, c.removed);
            ASSERT_TRUE(end.killed()) << "the finalisation never removed " << c.removed;
        } else {
            // git commit cut before its rerere; ours killed as its git
            // rerere starts, which ends with it.
            plain.source.git({"-c", "rerere.enabled=false", "commit", "-q", "-m", "Merge main into feature"});
            GitInterposer held(dir / ("held-" + std::to_string(i)), {{"rerere", std::string(kKillWriter) + "; exit 0", ""}});
            ASSERT_TRUE(killed_while_running(finalise)) << "the finalisation never ran git rerere";
            ASSERT_EQ(merge_files(ours.repo, ours.source), merge_files(plain.repo, plain.source));
        }
        ASSERT_EQ(ours.source.git({"rev-parse", "HEAD"}), plain.source.git({"rev-parse", "HEAD"}));
        std::string const resolution = ours.source.git({"rev-parse", "HEAD"});
        if (c.changed_since) ours.source.write("c.txt", "later\n");
        if (c.act)
            for (auto* l : {&plain, &ours}) c.act(l->source);

        std::string told;
        auto const start = [] {
            return git::recover_interrupted_writes(
                {{std::string(git::kOwnedLockIntent), git::recover_owned_lock},
                 {std::string(handover::kMergeResolutionIntent), handover::recover_merge_resolution}});
        };
        {
            WarningCapture lines(WarningCapture::From::Information);
            auto const report = start();
            EXPECT_EQ(report.failed + report.later + report.unfound, 0u) << report.describe();
            told = lines.text();
        }
        EXPECT_NE(told.find("[handover] the finalisation of the merge of main into feature in " +
                            ours.source.path().string() + " " + c.told),
                  std::string::npos)
            << told;
        EXPECT_NE(told.find(c.also), std::string::npos) << told;
        EXPECT_TRUE(git::read_write_intents().empty());
        auto const left = merge_files(ours.repo, ours.source);
        EXPECT_EQ(source_reflogs(ours.source), source_reflogs(plain.source));
        auto const checkout = [](ResolutionLayout const& l) {
            return std::map<std::string, std::string>{{"HEAD", l.source.git({"rev-parse", "HEAD"})},
                                                      {"index", l.source.git({"ls-files", "-s"})},
                                                      {"files", files_of(l.source.path())}};
        };
        // The second start finds nothing to do and changes nothing.
        EXPECT_EQ(start().settled, 0u);
        EXPECT_EQ(merge_files(ours.repo, ours.source), left);
        if (!c.changed_since) {
            EXPECT_EQ(left, merge_files(plain.repo, plain.source));
            EXPECT_EQ(checkout(ours), checkout(plain));
            if (!c.act) continue;
            // The user's next commit: a merge of the user's stands on the
            // resolution's commit, as the twin's does.
            for (auto* l : {&plain, &ours}) {
                l->source.write("c.txt", "mine\n");
                l->source.git({"add", "c.txt"});
                l->source.git({"commit", "-q", "--allow-empty", "-m", "next"});
            }
            EXPECT_EQ(merge_files(ours.repo, ours.source), merge_files(plain.repo, plain.source));
            EXPECT_EQ(checkout(ours), checkout(plain));
            if (std::string(c.name).ends_with("stopping on a conflict"))
                EXPECT_EQ(ours.source.git({"rev-parse", "HEAD^1"}), resolution);
            continue;
        }
        auto const postimages = [&] {
            std::size_t n = 0;
            for (auto const& [name, text] : merge_files(ours.repo, ours.source)) n += name.ends_with("/postimage");
            return n;
        };
        EXPECT_EQ(left.at("MERGE_RR"), "");
        EXPECT_EQ(postimages(), 0u);
        ours.source.git({"commit", "-q", "-a", "-m", "later"});
        EXPECT_EQ(postimages(), 0u);
    }
}

}  // namespace
}  // namespace ravel::test
