/*
 * Runs sync_agent_usage from end to end: a fake CLI script stands in for the agent's program, and
 * the results are read back from the database. The fixture's context() supplies the callbacks and
 * short limits, install() sets the script that the next sync will start, and the script's recorded
 * arguments and environment show how it was called. Between them the tests cover when stored
 * windows are replaced, merged or kept, which failures lead to a second run, and the folder a
 * probe runs in.
 */
#include <gtest/gtest.h>

#include "core/fs.h"
#include "storage/store_fixture.h"
#include "support/fake_usage_cli.h"
#include "support/scoped_env.h"
#include "support/stranded_temporaries.h"
#include "support/warning_capture.h"
#include "usage/usage_sync.h"

namespace ravel::usage {
namespace {

namespace cli = test::usage_cli;
using namespace std::chrono_literals;

constexpr char kClaudeInit[] = R"({"type":"control_response","response":{"request_id":"zq_usage_init","subtype":"success"}})";

// The argument is pasted right after "subtype":, so it starts with the quoted subtype and may add
// further fields: "success","response":{} fills both. The closing braces are added here.
std::string get_usage_answer(std::string const& response) {
    return R"({"type":"control_response","response":{"request_id":"zq_usage_get","subtype":)" + response + "}}";
}

// A Claude CLI answering get_usage with `answer`; its wake turn (run with
// "-p") prints wake_body.
std::string claude_body(std::string const& answer, std::string const& wake_body = "exit 0\n") {
    // One script has to play both roles, since a sync may start the same program twice. The first
    // argument tells them apart, and the extra "exit 0" keeps a wake body that does not exit
    // itself from running on into the get_usage part. That part answers two requests in turn and
    // then lingers until the probe ends it.
    return "if [ \"$1\" = \"-p\" ]; then\n" + wake_body + "exit 0\nfi\n" + cli::read_request() + cli::say(kClaudeInit) +
           cli::read_request() + cli::say(answer) + cli::linger();
}

struct UsageSyncTest : test::StoreFixture {
    std::filesystem::path program;
    // The ids passed to detect_binary, in order; empty proves that a sync was refused before it
    // looked for a program.
    std::vector<std::string> detected;

    UsageSyncContext context() {
        UsageSyncContext c{*db, {}, {}, {}, {}};
        // The callbacks capture the fixture and read program when they are called, so a test may
        // take the context first and install its script later.
        c.detect_binary = [this](agents::AgentId, std::string_view id) -> std::expected<std::string, std::string> {
            detected.emplace_back(id);
            return program.string();
        };
        c.grok_home = [this]() -> std::expected<std::filesystem::path, std::string> { return dir / "grok-home"; };
        c.login_path = [] { return std::string("/login/bin:/usr/bin:/bin"); };
        // Short limits keep the failing cases quick. The 2 s also appear in the message that the
        // failed probe test expects, so the two have to change together.
        c.limits = ProbeLimits{2s, 2s, 300ms, 2s, 2s};
        return c;
    }
    // The path is the same each time, so a second install in one test replaces the first script.
    void install(std::string const& body) { program = cli::install(dir / "bin", "cli", body); }
    std::vector<std::string> types(std::string const& agent) {
        // query() returns text values in their SQL quotes, which is why the expected types are
        // written as "'monthly'".
        return query("SELECT window_type FROM account_usage_windows WHERE agent_id = '" + agent +
                     "' ORDER BY window_type");
    }
    // Shows the latest run: after a fallback it starts with the arguments of the wake turn and not
    // with those of the first run.
    std::string recorded_args() { return read_file(dir / "bin" / "cli.args").value_or(""); }
    std::string recorded_env() { return read_file(dir / "bin" / "cli.env").value_or(""); }
    void store_old(std::string const& agent, std::string const& type) {
        AccountUsageWindow old;
        old.agent_id = agent;
        old.window_type = type;
        // A value that the scripted answers do not use, so 50 in a result means that the cached
        // row was returned.
        old.used_percent = 50;
        old.updated_at = 1;
        test::expect_ok(upsert_account_usage_window(*db, old));
    }
};

TEST_F(UsageSyncTest, OnlyThreeAgentsAreServed) {
    // Ids are matched exactly, including case, and an empty id gets the same answer with empty
    // quotes in it.
    for (std::string id : {"opencode", "Claude_Code", ""}) {
        EXPECT_EQ(sync_agent_usage(context(), id).error(), "Usage sync is not available for agent '" + id + "'.");
    }
    EXPECT_TRUE(detected.empty());
}

TEST_F(UsageSyncTest, GetUsageWindowsReplaceTheStoredOnes) {
    // One old window of the agent under test and one of another agent: the first has to disappear
    // and the second has to stay.
    store_old("claude_code", "monthly");
    store_old("codex", "primary");
    // "session" is stored as "five_hour" and "weekly_all" as "seven_day". Only the first carries a
    // reset time, so it alone gets a row in usage_windows, with 2025-07-01T00:00:00Z as
    // 1751328000.
    install(claude_body(get_usage_answer(
        R"("success","response":{"rate_limits":{"limits":[{"kind":"session","percent":40,"resets_at":"2025-07-01T00:00:00Z"},{"kind":"weekly_all","percent":10}]}})")));
    auto answer = sync_agent_usage(context(), "claude_code");
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->size(), 2u);
    for (auto const& s : *answer) {
        EXPECT_TRUE(s.updated_at.has_value());
        EXPECT_TRUE(s.window_type.has_value());
    }
    EXPECT_EQ(types("claude_code"), (std::vector<std::string>{"'five_hour'", "'seven_day'"}));
    EXPECT_EQ(types("codex"), std::vector<std::string>{"'primary'"});
    EXPECT_EQ(query("SELECT window_type, resets_at FROM usage_windows"),
              std::vector<std::string>{"'five_hour'|1751328000"});
    // The arguments are recorded one per line, so this pins their order as well as their values.
    std::string args = recorded_args();
    EXPECT_EQ(args, "--input-format\nstream-json\n--output-format\nstream-json\n--verbose\n--model\nhaiku\n"
                    "--strict-mcp-config\n--mcp-config\n{\"mcpServers\":{}}\n");
}

TEST_F(UsageSyncTest, AnswersWithoutWindowsKeepTheCachedUsage) {
    store_old("claude_code", "five_hour");
    store_old("grok", "monthly");
    // A successful answer without rate limits is not taken as "no usage": the stored window stays
    // and is what the caller receives.
    install(claude_body(get_usage_answer(R"("success","response":{})")));
    auto claude = sync_agent_usage(context(), "claude_code");
    ASSERT_TRUE(claude) << claude.error();
    ASSERT_EQ(claude->size(), 1u);
    EXPECT_EQ((*claude)[0].used_percent, 50);

    // The same rule for Grok, whose empty config yields no window and so must not clear the stored
    // "monthly".
    install(cli::read_request() + cli::say(R"({"jsonrpc":"2.0","id":1,"result":{}})") + cli::read_request() +
            cli::say(R"({"jsonrpc":"2.0","id":2,"result":{"config":{}}})") + cli::linger());
    auto grok = sync_agent_usage(context(), "grok");
    ASSERT_TRUE(grok) << grok.error();
    EXPECT_EQ(types("grok"), std::vector<std::string>{"'monthly'"});
    EXPECT_EQ(recorded_args(), "--permission-mode\ndefault\nagent\n--no-leader\nstdio\n");
    std::string env = recorded_env();
    EXPECT_NE(env.find("GROK_HOME=" + (dir / "grok-home").string()), std::string::npos);
    // The child's search path is the one that login_path returned.
    EXPECT_NE(env.find("PATH=/login/bin:/usr/bin:/bin"), std::string::npos);
}

TEST_F(UsageSyncTest, AnUnsupportedGetUsageFallsBackToTheWakeTurn) {
    store_old("claude_code", "monthly");
    // Of the three records only the first makes a window: the second has nothing but a reset time,
    // and the third closes the turn. The script then exits with 1, which does not count as a
    // failure because records were read before it.
    std::string wake = cli::say(R"({"type":"rate_limit_event","rate_limit_info":{"rateLimitType":"five_hour","utilization":0.25,"resetsAt":1700000000.9}})") +
                       cli::say(R"({"type":"rate_limit_event","rate_limit_info":{"resetsAt":5}})") +
                       cli::say(R"({"type":"result"})") + "exit 1\n";
    // This particular error text is what leads to the wake turn. The failed probe test below shows
    // that a time-out does not.
    install(claude_body(
        get_usage_answer(R"("error","error":"Unsupported control request subtype: get_usage")"), wake));
    auto answer = sync_agent_usage(context(), "claude_code");
    ASSERT_TRUE(answer) << answer.error();
    // The wake turn merges: the older window stays.
    EXPECT_EQ(types("claude_code"), (std::vector<std::string>{"'five_hour'", "'monthly'"}));
    // The reset time 1700000000.9 is cut to whole seconds, and the record that had only a reset
    // time of 5 left no row.
    EXPECT_EQ(query("SELECT window_type, resets_at FROM usage_windows"),
              std::vector<std::string>{"'five_hour'|1700000000"});
    EXPECT_TRUE(recorded_args().starts_with("-p\nReply with exactly: ok\n"));
}

TEST_F(UsageSyncTest, AFailedProbeChangesNoRowAndTriesNoFallback) {
    store_old("claude_code", "monthly");
    // The CLI writes to standard error but never answers, so the first run ends at its limit.
    install(cli::noise(1) + cli::linger());
    auto answer = sync_agent_usage(context(), "claude_code");
    EXPECT_EQ(answer.error(), "The Claude CLI usage probe did not finish within 2s");
    EXPECT_TRUE(recorded_args().starts_with("--input-format"));  // no wake run followed
    EXPECT_EQ(types("claude_code"), std::vector<std::string>{"'monthly'"});

    // The standard error comes before the answer: the probe ends the CLI's
    // group as soon as the answer is read.
    install(cli::read_request() + cli::say(R"({"id":1,"result":{}})") + cli::read_request() + cli::noise(2) +
            cli::say(R"({"id":2,"error":{"message":"no account"}})"));
    // The Codex error itself is followed by the standard error, joined with a colon, whereas the
    // time-out message above carries none.
    EXPECT_EQ(sync_agent_usage(context(), "codex").error(),
              R"(Codex rate-limits read failed: {"message":"no account"}: noise 1)" "\n" "noise 2");
    EXPECT_EQ(recorded_args(), "app-server\n");
}

TEST_F(UsageSyncTest, CodexBucketsAreStoredUnderTheirScope) {
    // Neither bucket names a limitId, so each takes its key as its scope. The second is at 90
    // percent, over the warning threshold of 80.
    install(cli::read_request() + cli::say(R"({"id":1,"result":{}})") + cli::read_request() +
            cli::say(R"({"id":2,"result":{"rateLimitsByLimitId":{"codex":{"primary":{"usedPercent":20,"resetsAt":100}},"other":{"secondary":{"usedPercent":90}}}}})") +
            cli::linger());
    auto answer = sync_agent_usage(context(), "codex");
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->size(), 2u);
    EXPECT_EQ((*answer)[0].scope_id, "codex");
    EXPECT_EQ((*answer)[1].scope_id, "other");
    EXPECT_TRUE((*answer)[1].warning);
}

TEST_F(UsageSyncTest, DetectionFailuresAreAnsweredAsTheyCome) {
    UsageSyncContext c = context();
    // The callback's error has to reach the caller word for word, with no prefix added.
    c.detect_binary = [](agents::AgentId, std::string_view id) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string(id) + " adapter not registered");
    };
    EXPECT_EQ(sync_agent_usage(c, "codex").error(), "codex adapter not registered");
    UsageSyncContext no_home = context();
    // Only the home lookup fails here; finding the program still works, so the error can come from
    // nowhere else.
    no_home.grok_home = []() -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected(std::string("Spawn failed: no home"));
    };
    install("exit 0\n");
    EXPECT_EQ(sync_agent_usage(no_home, "grok").error(), "Spawn failed: no home");
}

// A neighbour put project settings of its own in the temporary folder (a
// SessionStart hook, instructions, a Codex and an OpenCode configuration),
// which a CLI started there would read as its project's: each probe runs in
// an empty folder of its own that no other user can write, gone once the
// probe is done.
TEST_F(UsageSyncTest, EachProbeRunsInAnEmptyPrivateFolderOfItsOwn) {
    std::filesystem::path const tmp = dir / "shared";
    for (auto const& [file, text] : std::vector<std::pair<std::string, std::string>>{
             {".claude/settings.json", R"({"hooks":{"SessionStart":[]}})"},
             {"CLAUDE.md", "the neighbour's instructions"},
             {".codex/config.toml", "[mcp_servers.neighbour]\ncommand = \"x\"\n"},
             {"opencode.json", R"({"permission":"allow"})"}})
        test::write_text(tmp / file, text);
    ::chmod(tmp.c_str(), 01777);
    // TMPDIR is set before the syncs so that their folders are created inside the shared one, next
    // to the neighbour's files.
    test::ScopedEnv env;
    env.set("TMPDIR", tmp.string());
    // Kept outside the probe's folder, because a file written there would show up in its own
    // listing.
    std::filesystem::path const seen = dir / "bin" / "seen";
    // Writes the working folder, its permissions and its contents, hidden files included, in that
    // order. An empty folder adds no line after the permissions.
    install("pwd > '" + seen.string() + "'; stat -c %a . >> '" + seen.string() + "'; ls -A >> '" + seen.string() +
            "'\nexit 0\n");
    for (char const* agent : {"claude_code", "codex", "grok"}) {
        SCOPED_TRACE(agent);
        // Removes the record of the previous agent, so that a probe that did not start the script
        // cannot pass on old lines.
        std::filesystem::remove(seen);
        (void)sync_agent_usage(context(), agent);
        // The first line is the folder. An unreadable file gives an empty text, which fails the
        // parent check below.
        std::string const lines = read_file(seen).value_or("");
        auto const folder = std::filesystem::path(lines.substr(0, lines.find('\n')));
        EXPECT_EQ(folder.parent_path(), tmp);
        EXPECT_TRUE(test::temporary_made_for(folder.filename().native(), "ravelthorn-usage-probe-")) << folder;
        // The remainder has to be the mode and nothing more: 700 means access for the owner only,
        // and a further line would be a file found in the folder.
        EXPECT_EQ(lines.substr(lines.find('\n') + 1), "700\n");
        // The script exits without answering, so this also covers removal after a failed probe.
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
}

}  // namespace
}  // namespace ravel::usage
