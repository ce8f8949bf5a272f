// A running version-2 run whose "check" step may run approved command gates
// in a real git worktree, an application state around its database, and a
// private process ledger for the whole test process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "orchestration/gates/command_gate_execution.h"
#include "orchestration/gates/command_gate_registry.h"
#include "orchestration/gates/helper_entry.h"
#include "orchestration/store/approvals.h"
#include "orchestration/store/store_fixture.h"
#include "runtime/task_pool.h"
#include "support/git_repo.h"

namespace ravel::orchestration::test {

// SetUp builds the run, the worktree and the application state. A test then calls approved to
// commit a script and get a matching gate input, may adjust that input, and passes it to execute
// or to a process of its own.
class GateFixture : public StoreFixture {
protected:
    static void SetUpTestSuite() {
        // Static, so the folder lasts until the process ends and the environment variable set
        // below goes on naming an existing path for later suites.
        static ravel::test::TempDir ledger;
        ::setenv("RAVELTHORN_APP_DATA_DIR", ledger.path().c_str(), 1);
        ravel::test::isolate_git_config();
    }

    void SetUp() override {
        // Comes first, because it creates the database, the project and the temporary folder used
        // below.
        StoreFixture::SetUp();
        // The store is written with the wall clock by the gate code.
        now = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
        // The gate's frozen command runs the script committed for each case.
        Json definition = ravel::test::plan_fixture_definition();
        // The node has to be changed before the run starts, since the gate is later held to the
        // command and timeout frozen with the plan.
        set_check_node(definition);
        run = start(start_input(definition)).run;
        ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
        // Puts the step's attempt straight into the running and admitted state by SQL, so no
        // scheduler is needed to bring it there.
        exec("UPDATE orchestration_step_attempts SET status = 'running', budget_admitted_at = 1 WHERE node_id = "
             "'check'");
        repo = std::make_unique<ravel::test::GitRepo>(dir_ / "wt");
        repo->write("README", "hello\n");
        head = repo->commit_all("init");
        // Resolves symbolic links once. The same text then serves as the session's worktree, the
        // folder of the approval and the project path of the gate.
        worktree = std::filesystem::canonical(dir_ / "wt").string();
        // Registers the worktree as belonging to a session of this project, with a closed session
        // so that no agent counts as still working in it.
        exec(fmt::format("INSERT INTO sessions (id, agent_id, name, project_path, isolation, worktree_path, status, "
                         "created_at) VALUES ('s-wt', 'codex', 'gate', '{}', 'worktree', '{}', 'closed', 'now')",
                         project, worktree));
        state = std::make_shared<AppState>(db);
        // Each test gets an empty registry, so execution ids from one test cannot block another.
        state->command_gate_runs = new_command_gate_registry();
    }

    // Walks the whole definition and changes each object whose id is "check", at whatever depth it
    // sits. Other objects and plain values are left alone.
    void set_check_node(Json& value) {
        if (value.is_object()) {
            if (value.contains("id") && value["id"] == "check") {
                value["command"] = kGateCommand;
                value["timeoutMs"] = frozen_timeout_ms;
            }
            for (auto& [key, member] : value.items()) set_check_node(member);
        } else if (value.is_array()) {
            for (auto& item : value) set_check_node(item);
        }
    }

    /// Commits the script the gate runs and approves the gate at that commit;
    /// the input that runs it.
    OrchestrationCommandGateInput approved(std::string const& script) {
        // The frozen command stays "sh gate.sh" for each case and only the file's content varies,
        // so a test can run any script without changing the plan.
        repo->write("gate.sh", script + "\n");
        head = repo->commit_all("gate");
        std::string const command(kGateCommand);
        // Read again here, so a test that changes the timeout after SetUp would ask for a deadline
        // other than the frozen one.
        std::uint64_t const timeout_ms = frozen_timeout_ms;
        RequestOrchestrationApprovalInput in;
        in.run_id = run.id;
        in.step_id = "check";
        in.attempt = 1;
        in.binding_key = "check";
        // The approval is tied to commit, command, folder and timeout. The gate input below
        // repeats the same four values, and a test that wants a mismatch changes the returned
        // input.
        in.snapshot_sha = head;
        in.command = command;
        in.cwd = worktree;
        in.timeout_ms = timeout_ms;
        in.kind = "tool";
        in.prompt = "Run it?";
        auto requested = request_orchestration_approval(*db, in, clock);
        EXPECT_TRUE(requested) << requested.error().message();
        // The function has to return a value, so a failed request is noted by the expectation
        // above and carried on with an empty id.
        std::string const id = requested ? requested->first.id : "";
        EXPECT_TRUE(resolve_orchestration_approval(*db, {id, true, std::nullopt, std::nullopt}, clock));
        OrchestrationCommandGateInput gate;
        gate.run_id = run.id;
        gate.step_id = "check";
        gate.attempt = 1;
        gate.gate_id = "check";
        gate.snapshot_sha = head;
        gate.approval_id = id;
        gate.project_path = worktree;
        gate.command = command;
        gate.timeout_ms = timeout_ms;
        // The execution id is left unset; a test that needs a known one fills it in before running
        // the gate.
        return gate;
    }

    CommandGateOutcome execute(OrchestrationCommandGateInput const& input) {
        return orchestration_execute_command_gate(*state, pool, input);
    }

    // Reads the status from the table rather than from the registry, so it also works for an
    // execution that another process reserved.
    std::string execution_status(std::string const& execution_id) {
        return scalar(fmt::format("SELECT status FROM orchestration_command_executions WHERE execution_id = '{}'",
                                  execution_id));
    }

    static constexpr std::string_view kGateCommand = "sh gate.sh";
    /// The frozen deadline of the gate; set before SetUp runs.
    std::uint64_t frozen_timeout_ms = 20'000;
    OrchestrationRun run;
    std::unique_ptr<ravel::test::GitRepo> repo;
    // The latest commit, renewed by approved. An input made by an earlier call keeps the older
    // commit as its snapshot.
    std::string head;
    std::string worktree;
    std::shared_ptr<AppState> state;
    // Declared last and therefore destroyed first, while the state that gate tasks work on still
    // exists.
    TaskPool pool;
};

}  // namespace ravel::orchestration::test
