// The order of prompts through the headless application for the agents
// whose sessions speak JSON-RPC (Codex, OpenCode over ACP): prompts written
// back to back reach the fake CLI in the order they were sent.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_cli/fake_cli_support.h"
#include "support/build_paths.h"
#include "support/harness.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Runs once per agent, each time with a new directory and a new application. Sixty numbered
// prompts go in, and the prompt texts are then read back from what the fake recorded on its
// standard input and compared as one list.
TEST(AgentPromptOrder, PromptsReachTheAgentInTheOrderSent) {
    struct Case {
        char const* agent;
        char const* program;    // the fake, installed under the agent's name
        char const* record;     // the fake's record setting
        char const* method;     // the request that carries a prompt
        char const* text_list;  // the params member holding the prompt's text parts
    };
    // Both agents follow the same steps; they differ in the request that carries a prompt and in
    // the member of its params that holds the text.
    Case const cases[] = {
        {"codex", "fake_codex", "FAKE_CODEX_RECORD", "turn/start", "input"},
        {"opencode", "fake_acp", "FAKE_ACP_RECORD", "session/prompt", "prompt"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.agent);
        TempDir dir;
        fs::path const records = dir / "records";
        fs::path const bin = dir / "home/.local/bin";
        fs::create_directories(bin);
        // The link carries the agent's own name, and its directory comes first in the PATH given
        // below, so the fake is found before any real CLI on the machine.
        fs::create_symlink(build_program(c.program), bin / c.agent);
        fs::create_directories(dir / "project");
        fs::create_directories(records);
        Harness h({.data_dir = dir / "data",
                   .home = dir / "home",
                   .env = {{c.record, records.string()},
                           {"PATH", bin.string() + ":/usr/bin:/bin"},
                           {"CODEX_HOME", (dir / "codex-home").string()},
                           {"RAVELTHORN_HOME", (dir / "rh").string()}}});
        Json args = {{"projectPath", (dir / "project").string()}, {"agentId", c.agent}};
        // Only the OpenCode session is created with a model.
        if (std::string(c.agent) == "opencode") args["model"] = "openai/gpt-5";
        Json created = h.call("create_session", args);
        ASSERT_TRUE(created.contains("ok")) << dump_json(created);
        std::string const id = created["ok"]["id"];

        // The six prompts of a round are written without waiting for one another, which is what
        // puts the order at risk. The next round starts only after all six have been answered.
        constexpr int kRounds = 10;
        constexpr int kPrompts = 6;
        std::vector<std::string> expected;
        long next_id = 500000;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<long> ids;
            for (int i = 0; i < kPrompts; ++i) {
                // Unique over the whole run: the last prompt of the third round is `prompt 2.5`. A
                // lost, repeated or swapped prompt can therefore be told from the list.
                std::string const marker = "prompt " + std::to_string(round) + "." + std::to_string(i);
                expected.push_back(marker);
                // Noted before `next_id++` below raises it, so the stored number is the one sent.
                // The ids run from 500000 to 500059 without reuse.
                ids.push_back(next_id);
                h.send_line(dump_json(
                    Json{{"id", next_id++},
                         {"cmd", "send_message"},
                         {"args", {{"sessionId", id}, {"prompt", marker}, {"skipContextEnrichment", true}}}}));
            }
            // Replies are matched by id, so each prompt has to be accepted on its own.
            for (long call_id : ids) {
                auto reply = h.wait_for([call_id](Json const& j) { return j.contains("id") && j["id"] == call_id; });
                ASSERT_TRUE(reply) << call_id;
                EXPECT_TRUE(reply->contains("ok")) << dump_json(*reply);
            }
        }

        std::vector<std::string> received;
        // An accepted prompt may not be in the record yet, so the files are read until enough have
        // arrived. Each attempt reads them from the start, hence the `clear`. With `>=` a
        // duplicate also ends the wait and then fails the comparison below.
        eventually([&] {
            received.clear();
            for (auto const& run : read_fake_runs(records)) {
                for (auto const& text : run.stdin_lines) {
                    Json line = *parse_json(text);
                    // The record holds all the client's lines, including other requests and lines
                    // without a method; these are passed over.
                    if (line.value("method", "") != c.method) continue;
                    received.push_back(line["params"][c.text_list][0].value("text", ""));
                }
            }
            return received.size() >= expected.size();
        });
        // Also reports the outcome if the wait ran out: the shorter list differs and shows which
        // prompts are missing.
        EXPECT_EQ(received, expected);
        EXPECT_EQ(h.close_and_wait(), 0);
    }
}

}  // namespace
}  // namespace ravel::test
