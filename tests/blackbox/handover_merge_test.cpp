/*
 * Runs the handover merge, note, conflict resolution and receipt commands against real git
 * repositories and compares the replies with what plain git reads afterwards. The repository tests
 * record branch tips and tree hashes first and pass them as the state a command may act on, so a
 * hash taken too early or too late makes the command refuse. Steps build on each other: the commit
 * of a saved note becomes the tip to merge, and the merge must stand before it can be reconciled
 * or its branch deleted. The last test kills the application in the middle of a save and starts it
 * again on the same folders.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/killed_write.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// The application's data, home and checkout folders, all under dir.
Harness::Options options_in(TempDir const& dir) {
    return {.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}};
}

// The guarded handover merge through the harness: without a capability it
// merges the reviewed tips; a capability whose receipt is gone is refused
// before anything moves; the handover reads answer with their own errors.
TEST(HandoverMergeBlackBox, MergesAndRefusesAStaleCapability) {
    TempDir dir;
    GitRepo repo = committed_repo(dir / "project", "a.txt", "a\n");
    repo.git({"switch", "-q", "-c", "feature"});
    repo.write("b.txt", "b\n");
    repo.commit_all("feature");
    auto const source = repo.git({"rev-parse", "HEAD"});
    // Main is checked out again so that the project folder holds the base branch the merge
    // expects; its tip is still the first commit, one behind feature.
    repo.git({"switch", "-q", "main"});
    auto const base = repo.git({"rev-parse", "HEAD"});
    std::string const path = repo.path().string();
    Harness h(options_in(dir));

    Json const merge_args = {{"projectPath", path},
                             {"sourceBranch", "feature"},
                             {"sourceTip", source},
                             {"expectedBaseBranch", "main"},
                             {"expectedBaseHead", base}};
    // The capability is the only difference from the arguments that succeed below, so the refusal
    // can come from nothing else.
    auto stale = merge_args;
    stale["integrationCapability"] = {{"runId", "gone"},   {"expectedRevision", 1}, {"sessionId", "s"},
                                      {"projectPath", path}, {"worktreePath", path},  {"sourceBranch", "feature"}};
    auto refused = h.call("merge_handover_guarded", stale);
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    // These commands answer an error object with a message, whereas the receipt commands further
    // down answer a plain string.
    EXPECT_EQ(refused["err"]["message"],
              "The supervised integration receipt no longer authorizes the guarded base merge. Nothing was changed.");
    EXPECT_EQ(repo.git({"rev-parse", "main"}), base);

    auto merged = h.call("merge_handover_guarded", merge_args);
    ASSERT_TRUE(merged.contains("ok")) << merged.dump();
    EXPECT_EQ(merged["ok"]["previousBaseHead"], base);
    // The reported head is compared with the ref itself, so a reply that ran ahead of the real
    // branch would be caught.
    EXPECT_EQ(repo.git({"rev-parse", "main"}), merged["ok"]["postMergeHead"]);

    EXPECT_TRUE(h.call("load_merge_handover_run", {{"runId", "absent"}})["ok"].is_null());
    // The commit holds no such file, yet the answer is about the path's location and not about a
    // missing file.
    auto artifact = h.call("read_handover_artifact", {{"projectPath", path},
                                                      {"artifactCommitSha", source},
                                                      {"artifactRelativePath", "notes/a.md"}});
    EXPECT_EQ(artifact["err"]["message"], "The recovery artifact must be inside the repository handover folder.");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A handover end to end: the note committed on the feature worktree's branch,
// its identity read, the branch merged, the lost answer reconciled, the
// integration proven and the feature branch deleted once no checkout holds it.
TEST(HandoverMergeBlackBox, NoteMergeReconcileAndCleanup) {
    TempDir dir;
    GitRepo repo = committed_repo(dir / "project", "a.txt", "a\n");
    std::string const path = repo.path().string();
    std::string const feature = (dir / "feature").string();
    // Feature is checked out in its own folder while the project stays on main; both share one
    // object store and one set of refs.
    repo.git({"worktree", "add", "-q", "-b", "feature", feature});
    GitRepo work{dir / "feature", false};
    work.write("b.txt", "b\n");
    auto const reviewed = work.commit_all("feature");
    // The worktree is clean after the commit, so the tree of its index is also the tree of its
    // files, which is what the note command expects.
    auto const tree = work.git({"write-tree"});
    Harness h(options_in(dir));

    auto identity = h.call("get_handover_checkout_identity", {{"projectPath", feature}});
    ASSERT_TRUE(identity.contains("ok")) << identity.dump();
    EXPECT_EQ(identity["ok"], Json({{"branch", "feature"}, {"headSha", reviewed}}));

    auto note = h.call("commit_handover_artifact", {{"worktreePath", feature},
                                                    {"expectedBranch", "feature"},
                                                    {"expectedHeadSha", reviewed},
                                                    {"expectedWorktreeTreeSha", tree},
                                                    {"markdown", "# Next\nfinish it\n"}});
    ASSERT_TRUE(note.contains("ok")) << note.dump();
    // The note is a new commit on feature, so from here on this is the source tip and the reviewed
    // hash is out of date.
    std::string const tip = note["ok"]["commitSha"];
    EXPECT_EQ(work.git({"rev-parse", "feature"}), tip);
    // An empty status shows that commit, index and files agree; a note committed without its index
    // entry would show up here.
    EXPECT_EQ(work.git({"status", "--porcelain"}), "");
    // The note is read through the project folder although its commit is on feature, which works
    // because linked worktrees share their objects.
    auto text = h.call("read_handover_artifact", {{"projectPath", path},
                                                  {"artifactCommitSha", tip},
                                                  {"artifactRelativePath", note["ok"]["relativePath"]}});
    EXPECT_EQ(text["ok"], "# Next\nfinish it\n");

    auto const base = repo.git({"rev-parse", "main"});
    Json const merge_args = {{"projectPath", path},      {"sourceBranch", "feature"},
                             {"sourceTip", tip},         {"expectedBaseBranch", "main"},
                             {"expectedBaseHead", base}};
    // Before the merge there is nothing to recover: main still points at the expected base, and
    // the answer says so.
    auto early = h.call("reconcile_handover_merge", merge_args);
    EXPECT_EQ(early["err"]["message"],
              "The guarded merge was not accepted; the base branch still points at its previous commit.");
    auto merged = h.call("merge_handover_guarded", merge_args);
    ASSERT_TRUE(merged.contains("ok")) << merged.dump();
    // The arguments of the merge are enough to get its full answer back, so a caller that lost the
    // reply needs to have kept nothing else.
    auto again = h.call("reconcile_handover_merge", merge_args);
    EXPECT_EQ(again["ok"], merged["ok"]) << again.dump();

    Json const cleanup = {{"projectPath", path}, {"sourceBranch", "feature"}, {"expectedSourceTip", tip},
                          {"baseBranch", "main"}};
    auto proof = h.call("verify_branch_integration", cleanup);
    EXPECT_EQ(proof["ok"], Json({{"sourceBranch", "feature"},
                                 {"sourceTip", tip},
                                 {"sourceBranchExists", true},
                                 {"baseBranch", "main"},
                                 {"baseHead", merged["ok"]["postMergeHead"]},
                                 {"integrated", true}}));
    // Being integrated is not enough: the linked worktree still has feature checked out, so the
    // branch may not go yet.
    auto held = h.call("delete_integrated_branch_guarded", cleanup);
    EXPECT_EQ(held["err"]["kind"], "branchInUse") << held.dump();
    // Without --force, git removes a worktree only when it is clean, so this step also relies on
    // the note having left no changes.
    repo.git({"worktree", "remove", feature});
    auto deleted = h.call("delete_integrated_branch_guarded", cleanup);
    ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
    EXPECT_EQ(deleted["ok"]["sourceBranchExists"], false);
    // With --quiet, a ref that does not exist gives exit code 1 and no message, while a fatal git
    // error gives 128.
    EXPECT_EQ(repo.try_git({"rev-parse", "--verify", "--quiet", "refs/heads/feature"}).code, 1);
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A conflict resolved in the source worktree through the harness: the state
// read, the base merged in for resolution, the staged resolution committed as
// a two-parent merge; a source repair is refused while a merge is staged.
TEST(HandoverMergeBlackBox, ConflictResolvedInTheSourceWorktree) {
    TempDir dir;
    GitRepo repo = committed_repo(dir / "project", "c.txt", "base\n");
    std::string const feature = (dir / "feature").string();
    // The branch starts from the first commit, before main moves on, so both sides later rewrite
    // the one line of c.txt and no merge can combine them by itself.
    repo.git({"worktree", "add", "-q", "-b", "feature", feature});
    GitRepo work{dir / "feature", false};
    work.write("c.txt", "feature\n");
    auto const source = work.commit_all("feature");
    repo.write("c.txt", "main\n");
    auto const base = repo.commit_all("main");
    Harness h(options_in(dir));

    Json const args = {{"worktreePath", feature},
                       {"expectedSourceBranch", "feature"},
                       {"expectedSourceHead", source},
                       {"baseBranch", "main"},
                       {"expectedBaseHead", base}};
    auto before = h.call("get_merge_resolution_state", args);
    ASSERT_TRUE(before.contains("ok")) << before.dump();
    EXPECT_EQ(before["ok"]["phase"], "needsWork");
    // No merge has been started in the worktree, so there is no MERGE_HEAD to report.
    EXPECT_TRUE(before["ok"]["mergeHead"].is_null());

    auto stale = args;
    stale["integrationCapability"] = {{"runId", "gone"},      {"expectedRevision", 1},  {"sessionId", "s"},
                                      {"projectPath", feature}, {"worktreePath", feature}, {"sourceBranch", "feature"}};
    // The same arguments without the capability are accepted next, which shows that this refusal
    // left the worktree ready for the merge.
    auto refused = h.call("prepare_merge_resolution", stale);
    EXPECT_EQ(refused["err"]["message"],
              "The supervised integration receipt no longer authorizes merge preparation. Nothing was changed.")
        << refused.dump();

    // The merge runs the opposite way to the handover: main goes into feature, inside the feature
    // worktree, so mergeHead is the tip of main.
    auto prepared = h.call("prepare_merge_resolution", args);
    ASSERT_TRUE(prepared.contains("ok")) << prepared.dump();
    EXPECT_EQ(prepared["ok"]["phase"], "conflicts");
    EXPECT_EQ(prepared["ok"]["conflictedFiles"], Json::array({"c.txt"}));
    EXPECT_EQ(prepared["ok"]["mergeHead"], base);

    work.write("c.txt", "resolved\n");
    // Adding the file replaces its unmerged index entries. Only then can write-tree succeed, as
    // git refuses to write a tree while entries are unmerged.
    work.git({"add", "c.txt"});
    auto const tree = work.git({"write-tree"});
    auto repair = args;
    repair["expectedResolutionTreeSha"] = tree;
    repair["message"] = "Repair";
    // The tree is the right one, so the refusal is about the kind of operation. The staged merge
    // must survive it, because the finalisation below commits the same tree.
    auto not_marked = h.call("finalize_source_repair", repair);
    EXPECT_EQ(not_marked["err"]["message"], "The staged source-marker repair changed before it could be finalized.")
        << not_marked.dump();

    auto finalize = args;
    finalize["expectedResolutionTreeSha"] = tree;
    finalize["message"] = "Merge main into feature";
    auto done = h.call("finalize_merge_resolution", finalize);
    ASSERT_TRUE(done.contains("ok")) << done.dump();
    EXPECT_EQ(done["ok"]["phase"], "completedByAgent");
    auto const head = work.git({"rev-parse", "feature"});
    EXPECT_EQ(done["ok"]["sourceHead"], head);
    // The output is the commit followed by its parents in order. Source has to come first, so that
    // feature's own history stays the first-parent line, with main's tip second.
    EXPECT_EQ(work.git({"rev-list", "--parents", "-n", "1", "feature"}), head + " " + source + " " + base);
    // Resolving the conflict moves only feature; bringing the result into main is a separate
    // merge.
    EXPECT_EQ(repo.git({"rev-parse", "main"}), base);
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The receipt commands through the harness while supervised integration is
// off: the queries answer nothing, a reservation is refused, and the
// settling commands still act on the ledger.
TEST(MergeIntegrationReceiptsBlackBox, SwitchedOffLedgerCommands) {
    TempDir dir;
    Harness h(options_in(dir));
    EXPECT_EQ(h.call("list_merge_integration_runs", {{"includeTerminal", true}})["ok"], Json::array());
    EXPECT_TRUE(h.call("load_merge_integration_run", {{"runId", "r"}})["ok"].is_null());
    Json const receipt = {{"id", "r"}};
    // The receipt carries only an id, so this refusal comes from decoding the arguments.
    EXPECT_EQ(h.call("reserve_merge_integration_run", {{"run", receipt}})["err"],
              "invalid args `run` for command `reserve_merge_integration_run`: missing field `sessionId`");
    // The trailing space matters: the word must match exactly. Run "r" does not exist either, yet
    // the answer concerns the acknowledgement, so that is checked first.
    EXPECT_EQ(h.call("force_release_merge_integration_run",
                     {{"runId", "r"}, {"expectedRevision", 1}, {"acknowledgement", "RELEASE "}})["err"],
              "Force release requires the explicit \"RELEASE\" acknowledgement.");
    // This command does reach the ledger, which reports that it holds no such run.
    EXPECT_EQ(h.call("dismiss_merge_integration_run", {{"runId", "r"}, {"expectedRevision", 1}})["err"],
              "Database error: Merge integration run not found: r");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The application killed while it hands an 8 MB note to git, once the note
// stands whole in the checkout: the next start removes that note (and only
// it), and the same save then succeeds instead of finding the tree changed.
TEST(HandoverMergeBlackBox, ASaveKilledWhileItsNoteIsStoredLeavesNothingAfterTheNextStart) {
    TempDir dir;
    GitRepo repo = committed_repo(dir / "project", "a.txt", "a\n");
    repo.git({"switch", "-q", "-c", "feature"});
    // A note already lying untracked in the same folder, which the removal after the restart must
    // leave alone.
    repo.write(".ravelthorn/handovers/mine.md", "# mine\n");
    auto const head = repo.git({"rev-parse", "HEAD"});
    // The expected tree covers untracked files too, so everything is staged just long enough to
    // write it. The reset then takes mine.md out of the index again, while the tree object stays
    // in the repository.
    repo.git({"add", "-A"});
    auto const tree = repo.git({"write-tree"});
    repo.git({"reset", "-q"});
    // The size is 7 + 8,000,000 + 1 = 8,000,008 bytes, which is compared below to show that the
    // leftover note is whole.
    std::string const markdown = "# Next\n" + std::string(8'000'000, 'n') + "\n";
    Json const args = {{"worktreePath", repo.path().string()},
                       {"expectedBranch", "feature"},
                       {"expectedHeadSha", head},
                       {"expectedWorktreeTreeSha", tree},
                       {"markdown", markdown}};
    Harness::Options const options = options_in(dir);
    auto const handovers = repo.path() / ".ravelthorn" / "handovers";
    // The git run that does the killing needs the application's process id, which exists only once
    // the Harness has started, so it is handed over in a file.
    auto const victim = dir / "victim.pid";
    {
        GitInterposer interposer(dir / "interposer", {{"hash-object", kill_process_in(victim) + "; exit 1", ""}});
        Harness h(options);
        // This has to be written before the command is sent, since the hash-object run reads it.
        write_text(victim, std::to_string(h.pid()));
        // The line is sent without waiting for a reply, because the process dies before it can
        // give one.
        h.send_line(dump_json(Json{{"id", 1}, {"cmd", "commit_handover_artifact"}, {"args", args}}));
        // Signal 0 delivers nothing, so this only waits for the end. Death by SIGKILL is reported
        // as 128 + 9 = 137.
        ASSERT_EQ(h.signal_and_wait(0), 128 + SIGKILL) << h.stderr_text();
    }
    auto const left = names_in(handovers);
    ASSERT_EQ(left.size(), 2u);
    // The new note's name is not known in advance, so it is taken as whichever of the two is not
    // mine.md.
    EXPECT_EQ(std::filesystem::file_size(handovers / (left[0] == "mine.md" ? left[1] : left[0])), markdown.size());
    // The branch has not moved, so the kill came before the save was committed.
    EXPECT_EQ(repo.git({"rev-parse", "feature"}), head);

    Harness h(options);
    // No command has been sent yet, so the removal belongs to the start itself.
    EXPECT_EQ(names_in(handovers), std::vector<std::string>{"mine.md"});
    // The arguments are unchanged, including the expected tree, which still matches only because
    // the leftover is gone. The large note gets a longer wait.
    auto saved = h.call("commit_handover_artifact", args, std::chrono::seconds(120));
    ASSERT_TRUE(saved.contains("ok")) << saved.dump().substr(0, 2000);
    EXPECT_EQ(repo.git({"rev-parse", "feature"}), saved["ok"]["commitSha"]);
    // Exactly one commit was added on top of the old head, so the killed attempt left none in the
    // history.
    EXPECT_EQ(repo.git({"rev-parse", "feature^"}), head);
    EXPECT_EQ(names_in(handovers).size(), 2u);
    EXPECT_EQ(read_text(handovers / "mine.md"), "# mine\n");
    auto text = h.call("read_handover_artifact", {{"projectPath", repo.path().string()},
                                                  {"artifactCommitSha", saved["ok"]["commitSha"]},
                                                  {"artifactRelativePath", saved["ok"]["relativePath"]}});
    // A plain truth check, with the dump cut to 2000 characters, keeps a failure from printing
    // both 8 MB texts.
    EXPECT_TRUE(text["ok"] == markdown) << text.dump().substr(0, 2000);
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
