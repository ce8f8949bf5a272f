/*
 * Runs the whole program through a harness, with small fake command-line tools standing in for the
 * agents' CLIs. Each fake reads a request line, prints a canned reply, reads the second request
 * and prints the usage figures. The test syncs one agent after another, checks the windows in each
 * answer, and then lists them all. The final listing therefore depends on the earlier syncs having
 * stored their results.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/fs.h"
#include "support/fake_usage_cli.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace cli = usage_cli;

// Polls up to 200 times with 10 ms pauses, about 2 seconds, because a process may end slightly
// after the sync has answered.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The state letter follows the command name in parentheses, so ") Z" marks a zombie. It
        // counts as gone: it has ended and only waits for its parent to collect it.
        if (!stat || stat->find(") Z") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The installed CLIs answer the probes; each sync stores and answers its
// agent's windows, the listing answers every agent's, and the probes'
// helpers do not outlive a sync.
TEST(AccountUsageBlackBox, SyncsAskTheInstalledClisAndTheListingAnswersTheStoredWindows) {
    TempDir dir;
    auto bin = dir / "home" / ".local" / "bin";
    // This fake also starts a helper whose process id goes into a file, so the test can check
    // later that the helper has ended.
    cli::install(bin, "claude",
                 cli::helper(dir / "claude-helper.pid") + cli::read_request() +
                     cli::say(R"({"type":"control_response","response":{"request_id":"zq_usage_init","subtype":"success"}})") +
                     cli::read_request() +
                     cli::say(R"({"type":"control_response","response":{"request_id":"zq_usage_get","subtype":"success","response":{"rate_limits":{"limits":[{"kind":"session","percent":12.5,"severity":"normal","resets_at":"2030-01-01T00:00:00Z"}]}}}})") +
                     cli::linger());
    cli::install(bin, "codex",
                 cli::read_request() + cli::say(R"({"id":1,"result":{}})") + cli::read_request() +
                     cli::say(R"({"id":2,"result":{"rateLimits":{"limitId":"codex","planType":"plus","primary":{"usedPercent":85,"windowDurationMins":300,"resetsAt":1900000000}}}})") +
                     cli::linger());
    // This folder is not added to PATH, so the fake is reachable only through GROK_BIN_DIR.
    auto grok_bin = dir / "grok-bin";
    cli::install(grok_bin, "grok",
                 cli::read_request() + cli::say(R"({"jsonrpc":"2.0","id":1,"result":{}})") + cli::read_request() +
                     cli::say(R"({"jsonrpc":"2.0","id":2,"result":{"subscription_tier":"Pro","config":{"creditUsagePercent":40,"currentPeriod":{"type":"MONTHLY","end":"2030-02-01T00:00:00Z"}}}})") +
                     cli::linger());
    // The fakes come first, so they win over real CLIs installed on the machine.
    std::string path = bin.string() + ":" + std::getenv("PATH");
    Harness h({.data_dir = dir / "data",
               .home = dir / "home",
               .env = {{"PATH", path}, {"GROK_BIN_DIR", grok_bin.string()}, {"RAVELTHORN_HOME", (dir / "rh").string()}}});

    // Before the first sync the listing is an empty array, not an error.
    EXPECT_EQ(h.call("list_account_usage_windows")["ok"], Json::array());
    auto claude = h.call("sync_agent_usage", {{"agentId", "claude_code"}}, std::chrono::seconds(60));
    ASSERT_TRUE(claude.contains("ok")) << claude.dump();
    ASSERT_EQ(claude["ok"].size(), 1u);
    Json const& w = claude["ok"][0];
    // The expected names are not alphabetical, so this fixes the order of the fields as well as
    // their presence.
    std::vector<std::string> keys;
    for (auto const& [k, v] : w.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "scopeId", "windowType", "windowLabel", "usedPercent",
                                              "remainingPercent", "resetsAt", "windowDurationMins", "creditsBalance",
                                              "creditsUnlimited", "planType", "warning", "updatedAt"}));
    // The reply says only "session"; the five-hour type and the 300 minutes are supplied by the
    // program.
    EXPECT_EQ(w["windowType"], "five_hour");
    EXPECT_EQ(w["usedPercent"], 12.5);
    EXPECT_EQ(w["windowDurationMins"], 300);
    // Claude's window has no scope and says so with null, while Codex's below carries the limit id
    // from its reply.
    EXPECT_EQ(w["scopeId"], nullptr);
    EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(read_file(dir / "claude-helper.pid").value_or("0")))));

    auto codex = h.call("sync_agent_usage", {{"agentId", "codex"}}, std::chrono::seconds(60));
    ASSERT_TRUE(codex.contains("ok")) << codex.dump();
    EXPECT_EQ(codex["ok"][0]["scopeId"], "codex");
    // The fake reported 85 percent used, enough to set the warning.
    EXPECT_EQ(codex["ok"][0]["warning"], true);

    auto grok = h.call("sync_agent_usage", {{"agentId", "grok"}}, std::chrono::seconds(60));
    ASSERT_TRUE(grok.contains("ok")) << grok.dump();
    EXPECT_EQ(grok["ok"][0]["windowType"], "monthly");
    EXPECT_EQ(grok["ok"][0]["planType"], "Pro");
    // The fake leaves its environment in this file. GROK_HOME is not among the variables handed to
    // the harness above.
    std::string grok_env = read_file(grok_bin / "grok.env").value_or("");
    EXPECT_NE(grok_env.find("GROK_HOME="), std::string::npos);

    auto all = h.call("list_account_usage_windows");
    // One window per synced agent, so repeated or lost entries would change the count.
    ASSERT_EQ(all["ok"].size(), 3u);
    EXPECT_EQ(all["ok"][0]["agentId"], "claude_code");
    EXPECT_EQ(all["ok"][1]["agentId"], "codex");
    EXPECT_EQ(all["ok"][2]["agentId"], "grok");

    // An agent without usage sync gets an error naming it.
    EXPECT_EQ(h.call("sync_agent_usage", {{"agentId", "opencode"}})["err"],
              "Usage sync is not available for agent 'opencode'.");
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
