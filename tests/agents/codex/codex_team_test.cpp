/*
 * Runs Codex sessions whose id belongs to a Team worker and checks how approval requests from the
 * fake app-server are settled without the user. The fake link supplies the verdict on file changes
 * and records what the session reports back to the Team. Each test sets up the link and the
 * scenario before it spawns, because thread/start already carries the worker's restrictions. The
 * scenarios then wait for turn/start, so the approval requests flow only once a user message has
 * been sent. The outcome is read in three places: the answers in the fake's record, the events in
 * the shell and the calls kept by the link.
 */
#include "agents/codex/codex_session_fixture.h"

#include <mutex>

#include "agents/codex/team_approval.h"

namespace ravel::agents::codex::session_test {
namespace {

// The Team runtime as a Codex worker meets it: one live run, one worker.
class FakeTeamLink final : public CodexTeamLink {
public:
    // The worker is the session's own id. The reason and the verdict are fixed here and given for
    // each request that names a file.
    FakeTeamLink(std::string worker, std::string file_reason, bool file_allowed)
        : worker_(std::move(worker)), file_reason_(std::move(file_reason)), file_allowed_(file_allowed) {}

    std::optional<TeamFileApproval> strict_team_file_approval(std::string const& session_id,
                                                              std::vector<std::string> const& paths) override {
        // No value means that the session is not a Team worker, which differs from a refusal. An
        // empty path list is refused whatever file_allowed_ says, and leaves asked_paths_
        // unchanged.
        if (session_id != worker_) return std::nullopt;
        if (paths.empty()) return TeamFileApproval{"run-1", "Codex did not identify a file path for this write", false};
        std::lock_guard lock(mutex_);
        asked_paths_ = paths;
        return TeamFileApproval{"run-1", file_reason_, file_allowed_};
    }
    std::optional<std::string> run_id_for_member(std::string const& session_id) override {
        return session_id == worker_ ? std::optional<std::string>("run-1") : std::nullopt;
    }
    std::optional<Json> pause_run_for_stale_base(std::string const& run_id) override {
        std::lock_guard lock(mutex_);
        paused_.push_back(run_id);
        return Json{{"runId", run_id}, {"paused", true}};
    }
    bool queue_member_note(std::string const& run_id, std::string const& session_id, std::string const& note) override {
        std::lock_guard lock(mutex_);
        // Joined with "|", so a test can check run, member and text in a single comparison.
        notes_.push_back(run_id + "|" + session_id + "|" + note);
        return true;
    }
    // The getters return copies made under the lock, so a test can poll them while the session is
    // still calling the link.
    std::vector<std::string> notes() {
        std::lock_guard lock(mutex_);
        return notes_;
    }
    std::vector<std::string> paused() {
        std::lock_guard lock(mutex_);
        return paused_;
    }
    std::vector<std::string> asked_paths() {
        std::lock_guard lock(mutex_);
        return asked_paths_;
    }

private:
    // These and file_allowed_ are set by the constructor and not changed afterwards, so they are
    // read without the lock. The mutex is for the vectors.
    std::string worker_, file_reason_;
    bool file_allowed_;
    std::mutex mutex_;
    std::vector<std::string> notes_, paused_, asked_paths_;
};

struct CodexTeamFixture : CodexSessionFixture {
    // Reads the fake's record afresh on each call, so it can be polled. The list holds only the
    // answers that have been recorded so far.
    std::vector<Json> answers() {
        std::vector<Json> out;
        for (auto const& e : server_run().events)
            if (e.contains("answer")) out.push_back(e["answer"]);
        return out;
    }
};

TEST_F(CodexTeamFixture, AWorkersShellCommandIsDeniedAndNoted) {
    auto link = std::make_shared<FakeTeamLink>(session_id, "unused", false);
    shell->states().manage<CodexTeamLink>(link);
    // Two requests in one turn: the command is settled by the Team rules, while the question stays
    // open for the user. The test therefore waits for a single answer.
    scenario({Json{{"expect", "request"}, {"method", "turn/start"}, {"result", {{"turnId", "t1"}}}},
              Json{{"server_request", {{"id", 5}, {"method", "item/commandExecution/requestApproval"},
                                       {"params", {{"command", "rm -rf x"}}}}}},
              Json{{"server_request", {{"id", 6}, {"method", "item/tool/requestUserInput"},
                                       {"params", {{"questions", Json::array()}}}}}}});
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    auto start = requests("thread/start").at(0)["params"];
    EXPECT_EQ(start["sandbox"], "read-only");
    EXPECT_EQ(start["approvalPolicy"], "untrusted");
    ASSERT_TRUE((*handle)->send_user_message("work"));
    ASSERT_TRUE(test::eventually([&] { return answers().size() >= 1; }));
    EXPECT_EQ(answers()[0], (Json{{"id", 5}, {"result", {{"decision", "decline"}}}}));
    ASSERT_TRUE(shell->wait_for_events("team:event", 1));
    Json team_event = shell->events("team:event")[0].payload;
    EXPECT_EQ(team_event["kind"], "approval_auto_denied");
    EXPECT_EQ(team_event["actorSessionId"], session_id);
    // The inner payload is JSON kept as a string, so the comparison below is one of text, and the
    // order of the keys counts.
    ASSERT_TRUE(team_event["payload"].is_string());
    EXPECT_EQ(team_event["payload"],
              R"({"toolName":"Bash","paths":[],"classification":"unknown",)"
              R"("classificationReason":"unsupported option `-rf` prevents safe path analysis",)"
              R"("reason":"Team shell command denied (unknown): unsupported option `-rf` prevents safe path analysis"})");
    // The note gives the reason from the shell analysis. The link's own reason, "unused", belongs
    // to file approvals and plays no part here.
    ASSERT_EQ(link->notes().size(), 1u);
    EXPECT_TRUE(link->notes()[0].starts_with("run-1|" + session_id +
                                             "|STRICT approval denied: Team shell command denied (unknown)"));
    EXPECT_TRUE(link->paused().empty());
    // A question still goes to the user.
    ASSERT_TRUE(shell->wait_for_events("tool-approval-request", 1));
    EXPECT_EQ(shell->events("tool-approval-request")[0].payload["toolName"], "AskUserQuestion");
    std::move(**handle).shutdown();
}

TEST_F(CodexTeamFixture, AStaleBaseDenialPausesTheRun) {
    // The verdict is an ordinary refusal; the "STALE_BASE" at the start of its reason is what sets
    // it apart from other denials and leads to the pause.
    auto link = std::make_shared<FakeTeamLink>(session_id, "STALE_BASE: the base moved", false);
    shell->states().manage<CodexTeamLink>(link);
    Json item = {{"id", "f1"}, {"type", "fileChange"},
                 {"changes", Json::array({Json{{"path", "src/a.txt"}, {"kind", {{"type", "add"}}}}})}};
    // The approval request names only the item "f1". The path "src/a.txt" comes from the
    // item/started event, which therefore has to be sent first; the link is then asked about that
    // path.
    scenario({Json{{"expect", "request"}, {"method", "turn/start"}, {"result", {{"turnId", "t1"}}}},
              Json{{"emit", {{"method", "item/started"}, {"params", {{"threadId", "${thread_id}"}, {"item", item}}}}}},
              Json{{"server_request", {{"id", 8}, {"method", "item/fileChange/requestApproval"},
                                       {"params", {{"threadId", "${thread_id}"}, {"itemId", "f1"}}}}}}});
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE((*handle)->send_user_message("edit"));
    ASSERT_TRUE(test::eventually([&] { return answers().size() >= 1; }));
    EXPECT_EQ(answers()[0]["result"], (Json{{"decision", "decline"}}));
    EXPECT_EQ(link->asked_paths(), std::vector<std::string>{"src/a.txt"});
    ASSERT_TRUE(shell->wait_for_events("team:state", 1));
    EXPECT_EQ(link->paused(), std::vector<std::string>{"run-1"});
    // The member's note is queued after the state goes out.
    EXPECT_TRUE(test::eventually([&] { return link->notes().size() == 1u; }));
    std::move(**handle).shutdown();
}

TEST_F(CodexTeamFixture, AnAllowedFileChangeIsAccepted) {
    auto link = std::make_shared<FakeTeamLink>(session_id, "Every file is inside this worker's active Team claim", true);
    shell->states().manage<CodexTeamLink>(link);
    // This request uses another form: the paths are the keys of fileChanges, so no earlier item is
    // needed, and the answer says "approved" where the other requests get a word such as
    // "decline".
    scenario({Json{{"expect", "request"}, {"method", "turn/start"}, {"result", {{"turnId", "t1"}}}},
              Json{{"server_request", {{"id", 9}, {"method", "applyPatchApproval"},
                                       {"params", {{"callId", "c"}, {"fileChanges", {{"b.txt", Json::object()}}}}}}}}});
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE((*handle)->send_user_message("edit"));
    ASSERT_TRUE(test::eventually([&] { return answers().size() >= 1; }));
    EXPECT_EQ(answers()[0]["result"], (Json{{"decision", "approved"}}));
    ASSERT_TRUE(shell->wait_for_events("team:event", 1));
    EXPECT_EQ(shell->events("team:event")[0].payload["kind"], "approval_auto_allowed");
    // An allowed change is reported as an event only; the worker gets no note about it.
    EXPECT_TRUE(link->notes().empty());
    std::move(**handle).shutdown();
}

}  // namespace
}  // namespace ravel::agents::codex::session_test
