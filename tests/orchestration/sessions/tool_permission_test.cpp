/*
 * Asks the permission evaluator about tool calls of two managed sessions and checks the verdicts.
 * The reader is bound to the plan step without a worktree, the writer to the build step with one,
 * and the verdicts rest on the rows and folders that SetUp lays out as well as on the tool and its
 * input. SetUp has to put the registry into the state before bind(), which writes the attempt,
 * reserves the session through the state and then claims it through the registry. decide() turns a
 * result into a short string for comparison.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "json/json.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/tool_permission.h"
#include "orchestration/store/store_fixture.h"
#include "orchestration/values.h"

namespace ravel::orchestration_sessions {
namespace {

using orchestration::test::StoreFixture;
namespace fs = std::filesystem;

constexpr std::string_view kReader = "2f0e0d0c-0b0a-4908-8706-050403020100";
constexpr std::string_view kWriter = "3f0e0d0c-0b0a-4908-8706-050403020100";

class ToolPermission : public StoreFixture {
protected:
    std::shared_ptr<AppState> state;
    // A borrowed pointer: the state holds the shared owner, so this is valid for as long as the
    // state keeps that registry.
    LiveOrchestrationAgentSessionRegistry* registry = nullptr;
    OrchestrationToolPermissionEvaluator evaluator;
    std::string run_id;
    std::string worktree;

    void SetUp() override {
        StoreFixture::SetUp();
        run_id = start(start_input()).run.id;
        worktree = (dir_ / "wt").string();
        fs::create_directories(fs::path(worktree) / "src");
        fs::create_directories(fs::path(project) / "src");
        // The file exists in the project and not in the worktree, so the writer's allowed read of
        // it shows that reads may reach the project where writes may not.
        std::ofstream(fs::path(project) / "README.md") << "hi";
        // Gives the path escape/passwd a target outside the project, although the text of the path
        // stays inside.
        fs::create_symlink("/etc", fs::path(project) / "escape");
        exec(fmt::format("UPDATE orchestration_runs SET status = 'running', started_at = {}", orchestration::now_millis()));
        state = std::make_shared<AppState>(db);
        auto live = std::make_shared<LiveOrchestrationAgentSessionRegistry>();
        registry = live.get();
        state->orchestration_agent_sessions = live;
        bind(kReader, "plan", "NULL");
        bind(kWriter, "build", "'" + worktree + "'");
        ASSERT_TRUE(registry->record_managed_claude_policy_attestation(std::string(kReader), std::nullopt));
    }
    // worktree_sql goes into the statement as it is, so the caller passes either NULL or a path
    // already in quotes.
    void bind(std::string_view id, std::string const& step, std::string const& worktree_sql) {
        exec(fmt::format("UPDATE orchestration_step_attempts SET status = 'running', session_id = '{}', "
                         "worktree_path = {}, budget_admitted_at = {} WHERE node_id = '{}'",
                         id, worktree_sql, orchestration::now_millis(), step));
        auto reserved = reserve_managed_orchestration_session(*state, id, Owner{run_id, step, 1},
                                                              OrchestrationManagedSessionPurpose::AgentTurn, false);
        ASSERT_TRUE(reserved) << reserved.error();
        // Spawned and published, as session creation leaves it.
        auto claim = registry->claim_for_spawn(std::string(id), Owner{run_id, step, 1});
        ASSERT_TRUE(claim && *claim);
        (*reserved)->mark_published();
        (*claim)->disarm();
    }
    // "allow", "not managed", "deny: {reason}" or "error: {text}".
    std::string decide(std::string_view id, std::string const& tool, std::optional<Json> input = std::nullopt) {
        // A refusal is an ordinary value; an error means the evaluation itself failed. An allowed
        // result carries a lease on the session, which ends with d when this function returns, so
        // the next call for the same session is not held up.
        auto d = evaluator.evaluate_managed_tool_permission(std::string(id), tool, input, *state);
        if (!d) return "error: " + d.error();
        if (std::holds_alternative<ManagedToolNotManaged>(*d)) return "not managed";
        if (auto* denied = std::get_if<ManagedToolDenied>(&*d)) return "deny: " + denied->reason;
        return "allow";
    }
};

TEST_F(ToolPermission, ToolClassesAndConfinedPaths) {
    std::string const read_out = "deny: Managed read target is outside the frozen workspace";
    std::string const write_out = "deny: Managed write target is outside the frozen workspace";
    std::string const read_only = "deny: Read-only orchestration sessions cannot use effectful tools";
    struct Case {
        std::string_view session;
        std::string tool;
        std::optional<Json> input;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {kReader, "Read", Json{{"file_path", "README.md"}}, "allow"},
        {kReader, "Read", Json{{"file_path", project + "/README.md"}}, "allow"},
        {kReader, "Read", Json{{"rawInput", {{"filePath", "/etc/passwd"}}}}, read_out},
        {kReader, "Read", Json{{"file_path", "src/../../outside"}}, read_out},
        {kReader, "Read", Json{{"file_path", "escape/passwd"}}, read_out},  // through a link: refused, not an error
        {kReader, "Read", std::nullopt, read_out},
        {kReader, "LS", std::nullopt, "allow"},
        {kReader, "Glob", Json{{"pattern", "src/**/*.rs"}}, "allow"},
        {kReader, "Glob", Json{{"pattern", "/etc/*"}}, read_out},
        {kReader, "Glob", Json{{"pattern", "src/{a,/etc}"}}, read_out},
        {kReader, "Glob", Json::object(), read_out},
        {kReader, "TodoRead", Json{{"file_path", "/etc/passwd"}}, "allow"},
        {kReader, "AskUserQuestion", std::nullopt, "deny: Managed orchestration sessions cannot change mode or prompt the renderer"},
        {kReader, "Bash", Json{{"command", "ls"}}, read_only},
        {kReader, "Write", Json{{"file_path", "README.md"}}, read_only},
        {kReader, "read", Json{{"file_path", "README.md"}}, read_only},  // names are case-sensitive
        {kWriter, "Edit", Json{{"file_path", "src"}}, "allow"},          // exactly a scope entry
        {kWriter, "Write", Json{{"file_path", "docs/api"}}, "allow"},    // not there yet
        {kWriter, "Edit", Json{{"file_path", "src/a.rs"}}, write_out},   // entries are literal, not prefixes
        {kWriter, "Write", Json{{"file_path", project + "/src"}}, write_out},  // the project is not the checkout
        {kWriter, "Read", Json{{"file_path", project + "/README.md"}}, "allow"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(decide(c.session, c.tool, c.input), c.expected) << c.tool << " " << (c.input ? dump_json(*c.input) : "");
    std::string const bash = decide(kWriter, "Bash", Json{{"command", "make"}});
    EXPECT_TRUE(bash == "deny: Managed orchestration does not authorize effectful tool Bash" ||
                bash == "deny: Frozen orchestration permission profile does not auto-authorize this tool")
        << bash;
}

TEST_F(ToolPermission, MarkersDecideWhoIsManaged) {
    EXPECT_EQ(decide("4f0e0d0c-0b0a-4908-8706-050403020100", "Bash"), "not managed");
    // The live entry in the registry is untouched; the marker row alone turns a read that is
    // otherwise allowed into a refusal.
    exec(fmt::format("UPDATE orchestration_managed_sessions SET settled_at = 1 WHERE session_id = '{}'", kReader));
    EXPECT_EQ(decide(kReader, "Read", Json{{"file_path", "README.md"}}), "deny: Settled orchestration sessions cannot use tools");
    // The writer is used because the reader's row is already settled, and settled_at is cleared so
    // that the purpose is what gets refused.
    exec(fmt::format("UPDATE orchestration_managed_sessions SET purpose = 'workspace_materialization', settled_at = NULL "
                     "WHERE session_id = '{}'",
                     kWriter));
    EXPECT_EQ(decide(kWriter, "Read", Json{{"file_path", "README.md"}}),
              "deny: This orchestration-managed session purpose cannot use tools");
}

TEST_F(ToolPermission, AllowedCallHoldsTheSessionUntilAnswered) {
    auto d = evaluator.evaluate_managed_tool_permission(std::string(kReader), "LS", std::nullopt, *state);
    ASSERT_TRUE(d && std::holds_alternative<ManagedToolAllowed>(*d));
    Handle const entry = *registry->current(std::string(kReader));
    EXPECT_FALSE(entry->lock().try_lock());  // a teardown waits for the answer
    ManagedToolPermissionLease lease = std::get<ManagedToolAllowed>(*d).lease;
    // Overwriting the answer destroys the lease inside it, so from here on the copy alone keeps
    // the session held. Clearing that copy below is what frees the lock.
    d = std::unexpected(std::string("dropped"));
    EXPECT_TRUE(ensure_response_deadline(lease));
    lease = {};
    EXPECT_TRUE(entry->lock().try_lock());
}

}  // namespace
}  // namespace ravel::orchestration_sessions
