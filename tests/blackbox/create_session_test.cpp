// Starting sessions through the headless application with the fake `claude`
// CLI and a real repository: the isolated start end to end, the decoding of
// the request, and initialize_session on the live CLI.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_cli/fake_cli_support.h"
#include "blackbox/fake_claude_project.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Runs the headless application once per test and checks a session start from several sides: the
// reply of each call, the progress events the harness has gathered, and the records the fake CLI
// leaves under `dir / "records"`. The first test follows one successful start from reply to agent
// process and then sends a further request to that live process. The second sends a series of bad
// requests to a single application, then two whose outcome depends on the session created between
// them.
struct CreateSessionBlackBox : FakeClaudeProjectTest {
    // Keeps the order in which the harness returns the events, so a comparison with a list catches
    // a repeated or misplaced step as well as a wrong number.
    std::vector<int> percents(Harness& h, std::string const& id) {
        std::vector<int> out;
        for (auto const& e : h.events("session-start-progress-" + id)) out.push_back(e["payload"]["percent"].get<int>());
        return out;
    }
};

TEST_F(CreateSessionBlackBox, AnIsolatedSessionStartsConnectedAndCanBeInitialised) {
    Harness h(options());
    Json reply = h.call("create_session", {{"projectPath", repo->path().string()},
                                           {"isolation", "worktree"},
                                           {"name", "Black box"},
                                           {"model", "sonnet"}});
    // Has to stop the test on failure, since `s` below refers into `reply["ok"]`.
    ASSERT_TRUE(reply.contains("ok")) << dump_json(reply) << h.stderr_text();
    Json const& s = reply["ok"];
    std::string const id = s["id"];
    EXPECT_EQ(s["status"], "connected");
    EXPECT_EQ(s["isolation"], "worktree");
    EXPECT_EQ(s["agent_id"], "claude_code");
    EXPECT_EQ(s["model"], "sonnet");
    // The branch joins the first eight characters of the id to the name in lower case with its
    // space as a hyphen: an id starting `0123abcd-` gives `zq/0123abcd-black-box`.
    EXPECT_EQ(s["branch"], "zq/" + id.substr(0, 8) + "-black-box");
    std::string const checkout = s["worktree_path"];
    EXPECT_TRUE(fs::is_directory(checkout));
    EXPECT_TRUE(fs::path(checkout).string().starts_with((dir / "rh").string()));
    // `HEAD^{tree}` resolves to the hash of the commit's tree, not of the commit itself.
    EXPECT_EQ(s["base_tree_sha"], repo->git({"rev-parse", "HEAD^{tree}"}));
    // Read without waiting, so all five steps must have arrived by the time the calls above
    // returned.
    EXPECT_EQ(percents(h, id), (std::vector<int>{5, 25, 42, 95, 100}));

    // The CLI runs in the checkout with the session's identity.
    auto run = wait_for_fake_run(dir / "records", [](FakeRun const& r) { return r.mode() == "session"; });
    ASSERT_TRUE(run);
    // Compared as paths, element by element, so a doubled separator would not count as a
    // difference.
    EXPECT_EQ(fs::path(run->start["cwd"].get<std::string>()), fs::path(checkout));
    EXPECT_EQ(run->start["env"]["RAVELTHORN_SESSION_ID"], id);
    auto argv = run->argv();
    EXPECT_NE(std::find(argv.begin(), argv.end(), "sonnet"), argv.end());

    Json initialized = h.call("initialize_session", {{"sessionId", id}});
    // The expected object borrows the reply's own id; the equality then demands a null `ok` and no
    // other key.
    EXPECT_EQ(initialized, (Json{{"id", initialized["id"]}, {"ok", nullptr}})) << dump_json(initialized);
    // The reply alone does not show that the CLI recorded its input, so the records are read
    // afresh on each try. The search text has no space after the colon and matches compact JSON
    // only.
    bool const written = eventually([&] {
        auto runs = read_fake_runs(dir / "records");
        for (auto const& r : runs) {
            for (auto const& line : r.stdin_lines)
                if (line.find("\"subtype\":\"initialize\"") != std::string::npos) return true;
        }
        return false;
    });
    EXPECT_TRUE(written);
    EXPECT_EQ(h.call("initialize_session", {{"sessionId", "nobody"}})["err"], "Session not found: nobody");
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(CreateSessionBlackBox, TheRequestIsDecodedBeforeAnythingStarts) {
    Harness h(options());
    std::string const project = repo->path().string();
    struct Case {
        Json args;
        // Only the beginning of the error is compared; whatever detail follows it is left open.
        std::string error_start;
    };
    // The first six requests fail on a missing or ill-typed argument, the last two on the value of
    // a well-formed string. The `--help` case carries a valid session id, so its refusal can only
    // come from the resume id.
    Case const cases[] = {
        {Json::object(), "invalid args `projectPath` for command `create_session`"},
        {{{"projectPath", project}, {"agentId", "Codex"}}, "invalid args `agentId` for command `create_session`"},
        {{{"projectPath", project}, {"teamSlot", -1}}, "invalid args `teamSlot` for command `create_session`"},
        {{{"projectPath", project}, {"teamSlot", "2"}}, "invalid args `teamSlot` for command `create_session`"},
        {{{"projectPath", project}, {"orchestrationOwner", Json{{"runId", "r"}, {"stepId", "s"}, {"attempt", 1.5}}}},
         "invalid args `orchestrationOwner` for command `create_session`"},
        {{{"projectPath", project}, {"orchestrationOwner", Json::array({"r", "s"})}},
         "invalid args `orchestrationOwner` for command `create_session`"},
        {{{"projectPath", project}, {"requestedSessionId", "not-a-uuid"}}, "requestedSessionId must be a valid UUID"},
        {{{"projectPath", project},
          {"requestedSessionId", "11111111-2222-4333-8444-555555555555"},
          {"resumeCliSessionId", "--help"}},
         "resumeCliSessionId is not a valid CLI session id."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(dump_json(c.args));
        Json reply = h.call("create_session", c.args);
        // A request that is accepted ends the whole test here, not just its case.
        ASSERT_TRUE(reply.contains("err")) << dump_json(reply);
        EXPECT_TRUE(reply["err"].get<std::string>().starts_with(c.error_start)) << reply["err"];
    }
    // This is the one valid id among the refused requests, so progress from a start begun too
    // early would show up under it.
    EXPECT_TRUE(h.events("session-start-progress-11111111-2222-4333-8444-555555555555").empty());

    // Null counts as absent; an upper-case id comes back canonical.
    Json shared = h.call("create_session", {{"projectPath", project},
                                            {"agentId", nullptr},
                                            {"mustReuseExactWorktree", nullptr},
                                            {"allowSharedFallback", true},
                                            {"requestedSessionId", "0123ABCD-0000-4000-8000-00000000FFFF"}});
    ASSERT_TRUE(shared.contains("ok")) << dump_json(shared);
    EXPECT_EQ(shared["ok"]["id"], "0123abcd-0000-4000-8000-00000000ffff");
    EXPECT_EQ(shared["ok"]["isolation"], "shared");
    EXPECT_EQ(shared["ok"]["worktree_path"], nullptr);
    // The same 32 digits as above without hyphens: the id is accepted as a UUID and refused as a
    // duplicate, which needs the session just created to exist.
    EXPECT_EQ(h.call("create_session", {{"projectPath", project},
                                        {"requestedSessionId", "0123abcd00004000800000000000ffff"}})["err"],
              "A session with the requested id already exists");
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
