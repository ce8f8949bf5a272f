// The Changes panel, the advanced Git panel and the conflict resolver where
// git gives no answer to one run: killed before it answers, cut short after
// half its output, out of memory, unable to load, hung. Each view answers
// git's truth (what it answers once git does) or an error naming the run;
// each write refuses naming the run and leaves the repository as it was, or
// as it made it. A listing git makes a gigabyte of is read within its bound.
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/crafted_indexes.h"
#include "support/failing_git.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/resident_memory.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using PanelArgs = std::function<Json()>;

// The error's text as the panel shows it: its message and its raw text.
std::string panel_error_text(Json const& answer) {
    if (!answer.contains("err")) return {};
    Json const& err = answer["err"];
    if (err.is_string()) return err.get<std::string>();
    return err.value("message", "") + "\n" + err.value("raw", "");
}

// One view or write and the run of git that gives no answer to it: the
// command's args, git's arguments holding `match`, and the ways it fails.
struct PanelRow {
    char const* command;
    PanelArgs args;
    std::string match;
    std::vector<GitFailure> hows;
};

// What an answer says, without the time it was taken at.
Json said_without_clock(Json answer) {
    if (!answer.contains("ok")) return answer;
    Json said = answer["ok"];
    if (said.is_object()) said.erase("capturedAt");
    return said;
}

struct PanelsWithoutAnAnswer : ::testing::Test {
    TempDir dir;
    FailingGit failing{dir / "failing-git"};

    Harness start() { return Harness({.data_dir = dir / "data", .home = dir / "home"}); }

    // Each row answers an error naming its run for each way it fails, and,
    // once git answers again, what it answered before.
    void expect_views(Harness& h, std::vector<PanelRow> const& rows) {
        for (auto const& row : rows) {
            SCOPED_TRACE(std::string(row.command) + " / " + row.match);
            failing.clear();
            auto const answered = h.call(row.command, row.args());
            ASSERT_TRUE(answered.contains("ok")) << answered.dump();
            auto const truth = said_without_clock(answered);
            for (auto how : row.hows) {
                SCOPED_TRACE(failure_name(how));
                int const before = failing.failures();
                failing.fail(row.match, how);
                auto const answer = h.call(row.command, row.args());
                failing.clear();
                ASSERT_EQ(failing.failures(), before + 1) << "the planned run never ran";
                expect_names_run(answer, row.match);
            }
            EXPECT_EQ(said_without_clock(h.call(row.command, row.args())), truth);
        }
    }

    static void expect_names_run(Json const& answer, std::string const& named) {
        std::string const text = panel_error_text(answer);
        ASSERT_FALSE(text.empty()) << "an answer where git gave none: " << answer.dump();
        EXPECT_NE(text.find("gave no answer"), std::string::npos) << text;
        EXPECT_NE(text.find(named), std::string::npos) << text;
        if (answer["err"].is_object()) EXPECT_EQ(answer["err"]["kind"], "unknown") << text;
    }
};

// main with a.txt and f.txt, pushed to a remote whose HEAD names main (so
// main is protected) and tracking it; a branch "other" one commit ahead of
// the base; a stash; and, in the checkout, f.txt changed in two places,
// b.txt staged and u.txt untracked.
GitRepo panel_repo(TempDir& dir) {
    GitRepo remote(dir / "remote.git", false);
    remote.git({"init", "-q", "--bare", "-b", "main"});
    GitRepo repo(dir / "project");
    repo.write("a.txt", "a\n");
    repo.write("f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
    repo.commit_all("first");
    repo.git({"switch", "-q", "-c", "other"});
    repo.write("o.txt", "o\n");
    repo.commit_all("other work");
    repo.git({"switch", "-q", "main"});
    repo.git({"remote", "add", "origin", remote.path().string()});
    repo.git({"push", "-q", "-u", "origin", "main"});
    repo.git({"remote", "set-head", "origin", "main"});
    repo.write("a.txt", "stashed\n");
    repo.git({"stash", "push", "-q", "-m", "saved"});
    repo.write("f.txt", "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve\n");
    repo.write("b.txt", "b\n");
    repo.git({"add", "b.txt"});
    repo.write("u.txt", "u\n");
    return repo;
}

Json panel_ref_target(GitRepo const& repo, std::string const& branch) {
    return {{"kind", "localBranch"}, {"name", branch}, {"oid", repo.git({"rev-parse", branch})}};
}

TEST_F(PanelsWithoutAnAnswer, TheChangesPanelAnswersGitsTruthOrNamesTheRun) {
    auto repo = panel_repo(dir);
    std::string const path = repo.path().string();
    Harness h = start();
    PanelArgs const project = [&] { return Json{{"projectPath", path}}; };
    PanelArgs const diff_of_f = [&] { return Json{{"projectPath", path}, {"path", "f.txt"}, {"area", "unstaged"}}; };
    using enum GitFailure;
    expect_views(h, {
        {"get_git_changes", project, "symbolic-ref -q HEAD", {Killed, OutOfMemory}},
        {"get_git_changes", project, "-1 --format=%s HEAD", {Killed, CannotLoad}},
        {"get_git_changes", project, "--verify --quiet @{upstream}", {Killed, OutOfMemory}},
        {"get_git_changes", project, "merge-base --is-ancestor HEAD", {Killed}},
        // Half a diff is never shown as the file's diff, nor its hunks.
        {"get_git_change_diff", diff_of_f, "--unified=3", {Cut, Killed, OutOfMemory, Hung}},
        // Whether the file takes hunk actions is git's index entry's to say.
        {"get_git_change_diff", diff_of_f, "ls-files --stage -- f.txt", {Killed, Cut}},
    });
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(PanelsWithoutAnAnswer, TheAdvancedPanelAnswersGitsTruthOrNamesTheRun) {
    auto repo = panel_repo(dir);
    std::string const path = repo.path().string();
    Harness h = start();
    PanelArgs const project = [&] { return Json{{"projectPath", path}}; };
    PanelArgs const compared = [&] {
        return Json{{"projectPath", path},
                    {"base", panel_ref_target(repo, "main")},
                    {"head", panel_ref_target(repo, "other")},
                    {"maxCommits", 10}};
    };
    PanelArgs const rebase_main = [&] {
        return Json{{"projectPath", path}, {"onto", panel_ref_target(repo, "other")}, {"maxCommits", 10}};
    };
    PanelArgs const pick = [&] { return Json{{"projectPath", path}, {"commitOid", repo.git({"rev-parse", "other"})}}; };
    using enum GitFailure;
    expect_views(h, {
        {"list_git_stashes", project, "stash show", {Killed, Cut}},
        {"get_git_expert_snapshot", project, "stash show", {OutOfMemory}},
        {"list_git_remotes", project, "remote get-url", {Killed, Cut}},
        {"get_git_sequencer_state", project, "--git-path rebase-merge", {Killed, CannotLoad}},
        {"compare_git_refs", compared, "merge-base " + repo.git({"rev-parse", "main"}), {Killed}},
        // A remote's default branch is protected only where git says which.
        {"preview_git_rebase", rebase_main, "--format=%(symref:short)", {Killed, Cut}},
        {"preview_cherry_pick", pick, "%H%x00%P%x00%s", {Killed, OutOfMemory}},
    });
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(PanelsWithoutAnAnswer, TheConflictResolverAnswersGitsTruthOrNamesTheRun) {
    GitRepo repo(dir / "merging");
    content_conflict(repo);
    std::string const path = repo.path().string();
    Harness h = start();
    auto state = h.call("get_merge_conflict_state", {{"projectPath", path}});
    ASSERT_EQ(state["ok"]["conflictedFiles"], Json::array({"c.txt"})) << state.dump();
    PanelArgs const project = [&] { return Json{{"projectPath", path}}; };
    PanelArgs const versions = [&] {
        return Json{{"projectPath", path}, {"file", "c.txt"}, {"expectedProof", state["ok"]["proof"]}};
    };
    using enum GitFailure;
    expect_views(h, {
        {"get_merge_conflict_state", project, "--diff-filter=U -z", {Killed, Cut}},
        {"conflict_file_versions", versions, ":2:c.txt", {Killed, OutOfMemory}},
    });
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(PanelsWithoutAnAnswer, AWriteDecidesOnlyFromRunsThatAnswered) {
    auto repo = panel_repo(dir);
    GitRepo unborn(dir / "unborn");
    unborn.write("n.txt", "n\n");
    unborn.git({"add", "n.txt"});
    std::string const path = repo.path().string();
    Harness h = start();

    auto changes = h.call("get_git_changes", {{"projectPath", path}});
    ASSERT_TRUE(changes.contains("ok")) << changes.dump();
    Json const proof = changes["ok"]["proof"];
    auto diff = h.call("get_git_change_diff", {{"projectPath", path}, {"path", "f.txt"}, {"area", "unstaged"}});
    ASSERT_EQ(diff["ok"]["hunks"].size(), 2u) << diff.dump();
    auto stashes = h.call("list_git_stashes", {{"projectPath", path}});
    ASSERT_EQ(stashes["ok"].size(), 1u) << stashes.dump();
    auto unborn_changes = h.call("get_git_changes", {{"projectPath", unborn.path().string()}});
    ASSERT_TRUE(unborn_changes.contains("ok")) << unborn_changes.dump();

    // What a write acts on, read by plain git.
    auto state_of = [](GitRepo const& r) {
        return r.git({"status", "--porcelain=v2", "--untracked-files=all"}) + "\n" + r.git({"stash", "list"}) + "\n" +
               r.git({"diff"});
    };
    std::string const repo_before = state_of(repo), unborn_before = state_of(unborn);
    struct Write {
        char const* command;
        Json args;
        std::string match;
        std::vector<GitFailure> hows;
        GitRepo const* on;
    };
    Json const discard = {{"projectPath", path},
                          {"path", "f.txt"},
                          {"confirmedUntrackedDelete", false},
                          {"expectedProof", proof},
                          {"expectedTargetIdentity", nullptr}};
    Json const commit = {{"projectPath", unborn.path().string()},
                         {"message", "m"},
                         {"amend", false},
                         {"expectedHeadSha", nullptr},
                         {"expectedIndexTreeSha", unborn_changes["ok"]["proof"]["indexTreeSha"]}};
    using enum GitFailure;
    Write const writes[] = {
        {"discard_git_path", discard, "hash-object --path=f.txt --", {Killed, OutOfMemory}, &repo},
        {"stage_git_hunk",
         {{"projectPath", path}, {"path", "f.txt"}, {"hunkId", diff["ok"]["hunks"][0]["id"]}, {"expectedProof", proof}},
         "ls-files --stage -- f.txt", {Killed}, &repo},
        {"drop_git_stash", {{"projectPath", path}, {"stashOid", stashes["ok"][0]["oid"]}, {"expectedProof", proof}},
         "stash@{0}", {Killed, OutOfMemory}, &repo},
        {"discard_git_path", discard, "ls-files --stage -- f.txt", {Killed, Cut}, &repo},
        {"commit_staged", commit, "--quiet --exit-code", {Killed, CannotLoad}, &unborn},
    };
    for (auto const& w : writes) {
        for (auto how : w.hows) {
            SCOPED_TRACE(std::string(w.command) + " / " + w.match + " / " + failure_name(how));
            int const failed = failing.failures();
            failing.fail(w.match, how);
            auto const answer = h.call(w.command, w.args);
            failing.clear();
            EXPECT_EQ(failing.failures(), failed + 1) << "the planned run never ran";
            expect_names_run(answer, w.match);
            EXPECT_EQ(state_of(*w.on), w.on == &repo ? repo_before : unborn_before)
                << "a write went on after a run that gave no answer";
        }
    }
    // Once git answers, the same writes go on.
    auto discarded = h.call("discard_git_path", discard);
    EXPECT_EQ(discarded["ok"]["message"], "Discarded changes in f.txt.") << discarded.dump();
    EXPECT_EQ(repo.git({"diff", "--", "f.txt"}), "");
    auto committed = h.call("commit_staged", commit);
    EXPECT_EQ(committed["ok"]["message"], "Committed the staged changes.") << committed.dump();
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(PanelsWithoutAnAnswer, AMergeCommitGitMadeIsNotTakenBackOnAReadThatGaveNoAnswer) {
    GitRepo repo(dir / "merging");
    content_conflict(repo);
    repo.write("c.txt", "resolved\n");
    repo.git({"add", "c.txt"});
    std::string const path = repo.path().string();
    std::string const reviewed_head = repo.git({"rev-parse", "HEAD"});
    Harness h = start();
    auto state = h.call("get_merge_conflict_state", {{"projectPath", path}});
    ASSERT_TRUE(state["ok"]["inProgress"].get<bool>()) << state.dump();

    failing.fail("--format=%P", GitFailure::Killed);
    auto const answer =
        h.call("continue_merge", {{"projectPath", path}, {"expectedProof", state["ok"]["proof"]}, {"message", nullptr}});
    failing.clear();
    ASSERT_EQ(failing.failures(), 1);
    expect_names_run(answer, "--format=%P");
    // The merge git committed stands, whole: both parents, nothing pending.
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^1"}), reviewed_head);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^2"}), repo.git({"rev-parse", "side"}));
    EXPECT_NE(repo.try_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).code, 0);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// 4,000-byte paths git lists as about 70 MB from an index of a few hundred
// KiB (version 4, 17,000 entries): one path repeated, naming an object that
// is not there, so git cannot write the index as a tree and the staged-file
// state is its listing, taken as it streams (nothing of it held); and
// distinct paths none of which is in the working tree, so git's status lists
// each, held up to the bound (its buffer at most twice that). git is stopped
// at the bound, and the answer names it.
TEST_F(PanelsWithoutAnAnswer, AListingPastItsBoundIsAnErrorNamingTheBoundNeverAnExhaustedProcess) {
    auto raw_blob = [](GitRepo const& r) {
        std::string const hex = r.git({"rev-parse", "HEAD:a.txt"});
        std::string raw;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return raw;
    };
    std::size_t const mib = std::size_t{1} << 20;
    struct Crafted {
        char const* what;
        std::function<std::string(GitRepo const&)> index;
        std::vector<char const*> commands;
        char const* named;
        std::size_t peak;
    } const crafted[] = {
        {"one path repeated",
         [](GitRepo const&) { return index_of_one_repeated_path(long_nested_path(4000), 17000, std::string(20, '\x11')); },
         {"get_git_changes", "get_git_change_diff"},
         "git ls-files --stage -z gave no answer: git wrote more than 64 MiB", 32 * mib},
        {"distinct paths not in the working tree",
         [&](GitRepo const& r) { return index_of_numbered_paths(long_nested_path(4000), 17000, raw_blob(r)); },
         {"get_git_changes"},
         "git status --porcelain=v2 -z --untracked-files=all gave no answer: git wrote more than 64 MiB", 192 * mib},
    };
    Harness h = start();
    for (auto const& c : crafted) {
        GitRepo repo = committed_repo(dir / c.what);
        write_text(repo.path() / ".git/index", c.index(repo));
        std::string const path = repo.path().string();
        for (auto const* command : c.commands) {
            SCOPED_TRACE(std::string(c.what) + " / " + command);
            Json args = {{"projectPath", path}};
            if (std::string_view(command) == "get_git_change_diff") args.update({{"path", "a.txt"}, {"area", "staged"}});
            bool const measured = reset_peak_resident(h.pid());
            auto const resident = resident_bytes(h.pid(), "VmRSS");
            auto const answer = h.call(command, args, std::chrono::seconds(60));
            auto const peak = resident_bytes(h.pid(), "VmHWM");
            EXPECT_NE(panel_error_text(answer).find(c.named), std::string::npos) << answer.dump().substr(0, 2000);
            if (measured && resident && peak) EXPECT_LT(peak_growth(*resident, *peak), c.peak);
        }
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
