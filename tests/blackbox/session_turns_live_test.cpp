// The turns of a live Claude Code session through the headless application:
// the fake `claude` CLI runs its PreToolUse hooks against the real approval
// server, and the user's decisions and answers come back through the
// session-turn commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fake_cli/fake_cli_support.h"
#include "support/harness.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SessionTurnsLive : ::testing::Test {
    TempDir dir;
    fs::path records = dir / "records";
    fs::path scenario_file = dir / "turns.jsonl";

    void SetUp() override {
        install_fake_claude(dir / "home/.local/bin");
        fs::create_directories(dir / "project");
        fs::create_directories(records);
        // What the CLI does once the user speaks: a shell command that needs
        // approval, then a question to the user, then ordinary turns.
        write_scenario(
            scenario_file,
            {
                Json{{"auto_control", "success"}},
                Json{{"expect", "user"}, {"contains", "run the tests"}},
                Json{{"hook", "PreToolUse"},
                     {"input", {{"tool_name", "Bash"}, {"tool_input", {{"command", "make test"}}}}},
                     {"save_as", "h1"}},
                Json{{"emit_turn", {{"text", "bash ${h1.decision}"}}}},
                Json{{"hook", "PreToolUse"},
                     {"input", {{"tool_name", "AskUserQuestion"}, {"tool_input", {{"question", "Colour?"}}}}},
                     {"save_as", "h2"}},
                Json{{"expect", "user"}, {"contains", "blue"}},
                Json{{"emit_turn", {{"text", "question ${h2.decision}, answer ${user_text}"}}}},
                Json{{"serve_turns", {{"text", "ok"}, {"count", 0}}}},
            });
    }

    Harness::Options options() {
        return {.data_dir = dir / "data",
                .home = dir / "home",
                .env = {{"FAKE_CLAUDE_RECORD", records.string()},
                        {"FAKE_CLAUDE_SCENARIO", scenario_file.string()},
                        {"RAVELTHORN_HOME", (dir / "rh").string()}}};
    }

    /// The CLI run of the session, once it has started.
    std::optional<FakeRun> run_of(std::string const& id) {
        return wait_for_fake_run(records, [&](FakeRun const& r) {
            return r.mode() == "session" && r.start["env"].value("RAVELTHORN_SESSION_ID", "") == id;
        });
    }

    /// A shared session whose CLI got the approval server's port (a start
    /// before the server listens gets none and is closed again).
    std::string start_session(Harness& h) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            Json reply = h.call("create_session", {{"projectPath", (dir / "project").string()}});
            EXPECT_TRUE(reply.contains("ok")) << dump_json(reply);
            if (!reply.contains("ok")) return {};
            std::string const id = reply["ok"]["id"];
            auto run = run_of(id);
            EXPECT_TRUE(run);
            if (!run) return {};
            if (run->start["env"].contains("RAVELTHORN_APPROVAL_PORT")) return id;
            h.call("close_session", {{"sessionId", id}});
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the approval server never listened";
        return {};
    }

    /// The next "tool-approval-request" for the tool.
    std::string approval_request(Harness& h, std::string const& tool) {
        auto line = h.wait_for([&](Json const& j) {
            return j.value("event", "") == "tool-approval-request" && j["payload"].value("toolName", "") == tool;
        });
        EXPECT_TRUE(line) << "no approval request for " << tool;
        return line ? (*line)["payload"]["requestId"].get<std::string>() : std::string();
    }

    /// Waits for a completed text of the session that holds the words.
    bool said(Harness& h, std::string const& id, std::string const& words) {
        return h
            .wait_for([&](Json const& j) {
                return j.value("event", "") == "claude-chat-" + id && j["payload"].value("type", "") == "text_complete" &&
                       j["payload"].value("full_text", "").find(words) != std::string::npos;
            })
            .has_value();
    }
};

TEST_F(SessionTurnsLive, ApprovalsQuestionsAndControlRequestsReachTheLiveAgent) {
    Harness h(options());
    std::string const id = start_session(h);
    ASSERT_FALSE(id.empty());

    EXPECT_EQ(h.call("send_message", {{"sessionId", id}, {"prompt", "please run the tests"}})["ok"], nullptr);

    // The hook waits in the approval server until the decision arrives, once.
    std::string const bash = approval_request(h, "Bash");
    ASSERT_FALSE(bash.empty());
    EXPECT_EQ(h.call("resolve_tool_approval", {{"requestId", bash}, {"approved", true}})["ok"], "delivered");
    EXPECT_TRUE(said(h, id, "bash allow"));
    EXPECT_EQ(h.call("resolve_tool_approval", {{"requestId", bash}, {"approved", true}})["ok"], "delivered");
    EXPECT_EQ(h.call("resolve_tool_approval", {{"requestId", bash}, {"approved", false}})["err"],
              "Failed to deliver approval " + bash + " to Claude: Protocol error: approval " + bash +
                  " was already delivered with a different decision");

    // A question is released, then its answer follows as the next prompt.
    std::string const question = approval_request(h, "AskUserQuestion");
    ASSERT_FALSE(question.empty());
    EXPECT_EQ(h.call("submit_question_answer", {{"sessionId", id}, {"requestId", question}, {"answer", "blue"}})["ok"],
              nullptr);
    EXPECT_TRUE(said(h, id, "question allow, answer blue"));

    // A confirmed mode change, an interruption, a model change.
    EXPECT_EQ(h.call("set_session_mode", {{"sessionId", id}, {"mode", "plan"}, {"requireControlAck", true}})["ok"],
              nullptr);
    EXPECT_EQ(h.call("interrupt_session", {{"sessionId", id}})["ok"], nullptr);
    EXPECT_TRUE(h.wait_for([&](Json const& j) {
        return j.value("event", "") == "claude-chat-" + id && j["payload"].value("type", "") == "interrupt_result";
    }));
    EXPECT_EQ(h.call("set_session_model", {{"sessionId", id}, {"model", "sonnet"}})["ok"], nullptr);

    // What the CLI read, in order.
    std::vector<std::string> lines;
    eventually([&] {
        lines.clear();
        auto run = run_of(id);
        for (auto const& text : run ? run->stdin_lines : std::vector<std::string>{}) {
            Json line = *parse_json(text);
            lines.push_back(line["type"] == "user" ? "user:" + line["message"]["content"].get<std::string>()
                                                   : "control:" + line["request"]["subtype"].get<std::string>());
        }
        return lines.size() >= 5;
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"user:please run the tests", "user:blue", "control:set_permission_mode",
                                               "control:interrupt", "control:set_model"}));
    EXPECT_EQ(h.close_and_wait(), 0);
}

// Prompts written to the harness back to back, many times over, reach the
// CLI in the order they were sent; prompts that fail on the way (a receipt
// that does not exist, a closed session) hold none of the others back.
TEST_F(SessionTurnsLive, PromptsSentBackToBackReachTheCliInTheOrderSent) {
    write_scenario(scenario_file, {Json{{"auto_control", "success"}}, Json{{"serve_turns", {{"text", "ok"}}}}});
    Harness h(options());
    std::string const id = start_session(h);
    ASSERT_FALSE(id.empty());
    Json gone = h.call("create_session", {{"projectPath", (dir / "project").string()}});
    ASSERT_TRUE(gone.contains("ok")) << dump_json(gone);
    std::string const gone_id = gone["ok"]["id"];
    ASSERT_EQ(h.call("close_session", {{"sessionId", gone_id}})["ok"]["processClosed"], true);

    constexpr int kRounds = 20;
    constexpr int kPrompts = 8;
    std::vector<std::string> expected;
    long next_id = 100000;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::pair<long, bool>> calls;  // id, whether it must succeed
        for (int i = 0; i < kPrompts; ++i) {
            std::string const marker = "prompt " + std::to_string(round) + "." + std::to_string(i);
            Json args = {{"sessionId", id}, {"prompt", marker}, {"skipContextEnrichment", i % 2 == 0}};
            bool ok = true;
            if (i == 2) {
                args["integrationCapability"] = {{"runId", "mi-none"},       {"sessionId", id},
                                                 {"projectPath", "/nowhere"}, {"expectedRevision", 1},
                                                 {"worktreePath", "/nowhere"}, {"sourceBranch", "zq/none"}};
                ok = false;
            } else if (i == 5) {
                args["sessionId"] = gone_id;
                ok = false;
            } else {
                expected.push_back(marker);
            }
            calls.emplace_back(next_id, ok);
            h.send_line(dump_json(Json{{"id", next_id++}, {"cmd", "send_message"}, {"args", std::move(args)}}));
        }
        for (auto const& [call_id, ok] : calls) {
            auto reply = h.wait_for([call_id](Json const& j) { return j.contains("id") && j["id"] == call_id; });
            ASSERT_TRUE(reply) << call_id;
            EXPECT_EQ(reply->contains("ok"), ok) << dump_json(*reply);
        }
    }

    std::vector<std::string> received;
    eventually([&] {
        received.clear();
        auto run = run_of(id);
        for (auto const& text : run ? run->stdin_lines : std::vector<std::string>{}) {
            Json line = *parse_json(text);
            if (line.value("type", "") != "user") continue;
            std::string const content = line["message"]["content"].get<std::string>();
            auto at = content.rfind("prompt ");
            received.push_back(at == std::string::npos ? content : content.substr(at));
        }
        return received.size() >= expected.size();
    });
    EXPECT_EQ(received, expected);
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(SessionTurnsLive, OutputThatIsNotUtf8IsReportedOnceAndLaterTurnsStillArrive) {
    // Two lines that are not text between two turns: a JSON line with a stray
    // byte and a bare continuation byte.
    write_scenario(scenario_file, {
                                      Json{{"auto_control", "success"}},
                                      Json{{"expect", "user"}, {"contains", "first"}},
                                      Json{{"emit_turn", {{"text", "first answer"}}}},
                                      Json{{"emit_hex", "7b 22 74 79 70 65 22 3a 22 ff 22 7d"}},
                                      Json{{"emit_hex", "80"}},
                                      Json{{"expect", "user"}, {"contains", "second"}},
                                      Json{{"emit_turn", {{"text", "second answer"}}}},
                                      Json{{"serve_turns", {{"text", "ok"}, {"count", 0}}}},
                                  });
    Harness h(options());
    std::string const id = start_session(h);
    ASSERT_FALSE(id.empty());

    EXPECT_EQ(h.call("send_message", {{"sessionId", id}, {"prompt", "first"}, {"skipContextEnrichment", true}})["ok"],
              nullptr);
    EXPECT_TRUE(said(h, id, "first answer"));
    auto error = h.wait_for([&](Json const& j) {
        return j.value("event", "") == "claude-chat-" + id && j["payload"].value("type", "") == "process_error";
    });
    ASSERT_TRUE(error);
    std::string const text = (*error)["payload"].value("error", "");
    EXPECT_NE(text.find("stream did not contain valid UTF-8; skipped line: {\"type\":\"\ufffd\"}"), std::string::npos)
        << text;

    // The session still hears the CLI.
    EXPECT_EQ(h.call("send_message", {{"sessionId", id}, {"prompt", "second"}, {"skipContextEnrichment", true}})["ok"],
              nullptr);
    EXPECT_TRUE(said(h, id, "second answer"));
    EXPECT_EQ(h.call("send_message", {{"sessionId", id}, {"prompt", "third"}, {"skipContextEnrichment", true}})["ok"],
              nullptr);
    EXPECT_TRUE(said(h, id, "ok"));

    std::size_t process_errors = 0;
    for (auto const& e : h.events("claude-chat-" + id))
        if (e["payload"].value("type", "") == "process_error") ++process_errors;
    EXPECT_EQ(process_errors, 1u);
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
