#include <gtest/gtest.h>

#include <signal.h>

#include "support/git_interposer.h"
#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/killed_write.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

struct GitExpertBlackBox : ::testing::Test {
    TempDir dir;
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
};

// A stash saved and popped, a tag created and compared, a remote added and
// removed, each mutation chained on the proof the previous answer carried.
TEST_F(GitExpertBlackBox, MutationsChainOnTheProofsTheyReturn) {
    auto repo = committed_repo(dir / "repo", "a.txt", "one\n");
    std::string const first = repo.git({"rev-parse", "HEAD"});
    repo.write("a.txt", "changed\n");
    Harness h(options());
    std::string const path = repo.path().string();

    Json proof = h.call("list_git_tags", {{"projectPath", path}})["ok"]["proof"];
    auto saved = h.call("create_git_stash", {{"projectPath", path}, {"message", "wip"}, {"includeUntracked", false},
                                             {"expectedProof", proof}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_EQ(saved["ok"]["stash"]["message"], "On main: wip");
    auto listed = h.call("list_git_stashes", {{"projectPath", path}});
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["oid"], saved["ok"]["stash"]["oid"]);

    auto popped = h.call("pop_git_stash", {{"projectPath", path}, {"stashOid", saved["ok"]["stash"]["oid"]},
                                           {"expectedProof", saved["ok"]["proof"]}});
    ASSERT_EQ(popped["ok"]["message"], "Popped the reviewed stash.") << popped.dump();
    EXPECT_EQ(popped["ok"]["stash"], nullptr);
    repo.commit_all("second");

    Json commit_target = {{"kind", "commit"}, {"name", first}, {"oid", first}};
    Json fresh = h.call("list_git_tags", {{"projectPath", path}})["ok"]["proof"];
    auto tagged = h.call("create_git_tag", {{"projectPath", path}, {"name", "v1"}, {"target", commit_target},
                                            {"kind", "annotated"}, {"annotation", "first"}, {"expectedProof", fresh}});
    ASSERT_TRUE(tagged.contains("ok")) << tagged.dump();
    EXPECT_EQ(tagged["ok"]["tag"]["targetOid"], first);

    Json tag_target = {{"kind", "tag"}, {"name", "v1"}, {"oid", first}};
    Json head_target = {{"kind", "localBranch"}, {"name", "main"}, {"oid", repo.git({"rev-parse", "HEAD"})}};
    auto cmp = h.call("compare_git_refs",
                      {{"projectPath", path}, {"base", tag_target}, {"head", head_target}, {"maxCommits", 10}});
    ASSERT_TRUE(cmp.contains("ok")) << cmp.dump();
    EXPECT_EQ(cmp["ok"]["ahead"], 1);
    EXPECT_EQ(cmp["ok"]["files"][0]["path"], "a.txt");

    auto remotes = h.call("list_git_remotes", {{"projectPath", path}});
    ASSERT_TRUE(remotes.contains("ok")) << remotes.dump();
    auto added = h.call("add_git_remote", {{"projectPath", path}, {"name", "origin"},
                                           {"fetchUrl", "https://me:secret@example.com/r.git"},
                                           {"expectedProof", remotes["ok"]["proof"]}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    EXPECT_EQ(added["ok"]["remote"]["fetchUrl"], "https://***@example.com/r.git");
    auto stale = h.call("remove_git_remote",
                        {{"projectPath", path}, {"name", "origin"}, {"expectedProof", remotes["ok"]["proof"]}});
    EXPECT_EQ(stale["err"]["kind"], "stalePreview") << stale.dump();
    auto removed = h.call("remove_git_remote",
                          {{"projectPath", path}, {"name", "origin"}, {"expectedProof", added["ok"]["proof"]}});
    EXPECT_EQ(removed["ok"]["message"], "Removed remote 'origin'.") << removed.dump();

    auto sequencer = h.call("get_git_sequencer_state", {{"projectPath", path}});
    EXPECT_EQ(sequencer["ok"]["inProgress"], false) << sequencer.dump();
    auto bad_kind = h.call("compare_git_refs", {{"projectPath", path}, {"base", {{"kind", "branch"}, {"name", "x"},
                                                {"oid", "x"}}}, {"head", head_target}, {"maxCommits", 1}});
    EXPECT_TRUE(bad_kind["err"].is_string()) << bad_kind.dump();  // refused while decoding
    EXPECT_EQ(h.close_and_wait(), 0);
}

// Every panel command, given only the repository, either answers from it or
// names the first argument it still needs, in the order of its arguments.
TEST_F(GitExpertBlackBox, EveryPanelCommandAnswers) {
    auto repo = committed_repo(dir / "repo", "a.txt", "one\n");
    Harness h(options());
    std::string const path = repo.path().string();
    struct Case {
        std::string command;
        std::string first_missing;  ///< empty: answers from the repository alone
    };
    Case const cases[] = {
        {"get_git_expert_snapshot", ""},   {"get_git_sequencer_state", ""},
        {"continue_git_sequence", "expectedProof"}, {"skip_git_sequence", "expectedProof"},
        {"abort_git_sequence", "expectedProof"},    {"preview_revert_commit", "commitOid"},
        {"preview_cherry_pick", "commitOid"},       {"execute_revert_commit", "expectedPreview"},
        {"execute_cherry_pick", "expectedPreview"}, {"preview_git_rebase", "onto"},
        {"start_git_rebase", "expectedPreview"},    {"compare_git_refs", "base"},
        {"list_git_stashes", ""},                   {"create_git_stash", "message"},
        {"apply_git_stash", "stashOid"},            {"pop_git_stash", "stashOid"},
        {"drop_git_stash", "stashOid"},             {"list_git_tags", ""},
        {"create_git_tag", "name"},                 {"delete_git_tag", "expectedTag"},
        {"push_git_tag", "remoteName"},             {"list_git_remotes", ""},
        {"add_git_remote", "name"},                 {"update_git_remote", "name"},
        {"remove_git_remote", "name"},              {"set_git_upstream", "localBranch"},
        {"prepare_force_push", "remoteName"},       {"force_push_with_lease", "expectedProof"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto answer = h.call(c.command, {{"projectPath", path}});
        if (c.first_missing.empty()) {
            EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        } else {
            EXPECT_EQ(answer["err"], "invalid args `" + c.first_missing + "` for command `" + c.command +
                                         "`: command " + c.command + " missing required key " + c.first_missing);
        }
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A revert reviewed and executed over IPC; a sequencer proof and a force-push
// proof that cannot be honoured are refused with their texts.
TEST_F(GitExpertBlackBox, RevertAndTheProofsThePanelSendsBack) {
    auto repo = committed_repo(dir / "repo", "a.txt", "one\n");
    repo.write("a.txt", "two\n");
    std::string const target = repo.commit_all("second");
    Harness h(options());
    std::string const path = repo.path().string();

    auto snapshot = h.call("get_git_expert_snapshot", {{"projectPath", path}});
    ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump();
    EXPECT_EQ(snapshot["ok"]["headSha"], target);
    EXPECT_EQ(snapshot["ok"]["refs"][0]["fullRef"], "refs/heads/main");
    EXPECT_EQ(snapshot["ok"]["stashes"], Json::array());

    // A key given twice keeps its last value, as for every command.
    h.send_line(R"({"id":900,"cmd":"preview_revert_commit","args":{"projectPath":)" + Json(path).dump() +
                R"(,"commitOid":"not-hex","commitOid":")" + target.substr(0, 7) + R"("}})");
    auto answer = h.wait_for([](Json const& j) { return j.contains("id") && j["id"] == 900; });
    ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
    Json const preview = *answer;
    EXPECT_EQ(preview["ok"]["operation"], "revert");
    auto picked = h.call("execute_cherry_pick", {{"projectPath", path}, {"expectedPreview", preview["ok"]}});
    EXPECT_EQ(picked["err"]["kind"], "stalePreview") << picked.dump();
    auto reverted = h.call("execute_revert_commit", {{"projectPath", path}, {"expectedPreview", preview["ok"]}});
    ASSERT_TRUE(reverted.contains("ok")) << reverted.dump();
    EXPECT_EQ(reverted["ok"]["message"], "Reverted commit " + target.substr(0, 10) + " on branch 'main'.");
    EXPECT_EQ(reverted["ok"]["undo"]["prevSha"], target);

    Json const state = snapshot["ok"]["proof"];
    Json const seq = {{"kind", "cherryPick"}, {"state", state}, {"metadataSha256", std::string(64, '0')}};
    auto stale = h.call("continue_git_sequence", {{"projectPath", path}, {"expectedProof", seq}});
    EXPECT_EQ(stale["err"]["message"],
              "The in-progress Git operation changed after it was reviewed. Refresh Git and try again.")
        << stale.dump();
    auto unnamed = h.call("abort_git_sequence", {{"projectPath", path}, {"expectedProof", Json{{"kind", "merge"}}}});
    EXPECT_EQ(unnamed["err"], "invalid args `expectedProof` for command `abort_git_sequence`: unknown variant "
                              "`merge`, expected one of `cherryPick`, `revert`, `rebase`");

    Json push = {{"preparedAt", 1.5},        {"state", state},         {"configSha256", "c"},
                 {"remoteName", "origin"},   {"branch", "main"},       {"localSha", target},
                 {"remoteRef", "refs/heads/main"}, {"remoteSha", target}, {"protectedBranch", false},
                 {"requiredConfirmation", "FORCE PUSH origin/main"}};
    auto fraction = h.call("force_push_with_lease",
                           {{"projectPath", path}, {"expectedProof", push}, {"typedConfirmation", "FORCE PUSH origin/main"}});
    ASSERT_TRUE(fraction["err"].is_string()) << fraction.dump();
    EXPECT_TRUE(fraction["err"].get<std::string>().starts_with(
        "invalid args `expectedProof` for command `force_push_with_lease`: invalid type"))
        << fraction.dump();
    push["preparedAt"] = 1000;  // long expired
    auto expired = h.call("force_push_with_lease",
                          {{"projectPath", path}, {"expectedProof", push}, {"typedConfirmation", "FORCE PUSH origin/main"}});
    EXPECT_EQ(expired["err"]["message"],
              "The force-push lease changed after it was reviewed. Refresh Git and try again.")
        << expired.dump();
    auto missing = h.call("force_push_with_lease", {{"projectPath", path}, {"expectedProof", push}});
    EXPECT_EQ(missing["err"], "invalid args `typedConfirmation` for command `force_push_with_lease`: command "
                              "force_push_with_lease missing required key typedConfirmation");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The application killed right after git applied a popped stash, before it
// dropped it: the next start drops that stash, so the changes exist once.
TEST_F(GitExpertBlackBox, APopKilledAfterItsApplyEndsPoppedAfterTheRestart) {
    auto repo = committed_repo(dir / "repo", "a.txt", "one\n");
    std::string const path = repo.path().string();
    repo.write("a.txt", "stashed\n");
    repo.git({"stash", "push", "-q"});
    std::string const oid = repo.git({"rev-parse", "stash@{0}"});
    {
        GitInterposer crash(dir / "interposer", {{"stash apply", "", kKillWriter}});
        Harness h(options());
        Json proof = h.call("list_git_tags", {{"projectPath", path}})["ok"]["proof"];
        h.send_line(dump_json(Json{{"id", 99}, {"cmd", "pop_git_stash"},
                                   {"args", {{"projectPath", path}, {"stashOid", oid}, {"expectedProof", proof}}}}));
        EXPECT_EQ(h.signal_and_wait(0), 128 + SIGKILL);
    }
    EXPECT_EQ(repo.git({"stash", "list", "--format=%H"}), oid);  // applied and still listed

    Harness again(options());
    auto listed = again.call("list_git_stashes", {{"projectPath", path}});
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_TRUE(listed["ok"].empty()) << listed.dump();
    EXPECT_EQ(repo.git({"stash", "list"}), "");
    EXPECT_EQ(read_text(repo.path() / "a.txt"), "stashed\n");
    EXPECT_EQ(again.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
