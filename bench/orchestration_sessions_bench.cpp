// The approval server's decision for a tool call of an orchestration-managed
// session ("Read" of a workspace file: marker reads, teardown lock and run
// fence, live owner, bound attempt with the prompt budget, frozen runtime,
// policy attestation, path confinement) beside its decision for a read-only
// list tool of an ordinary session (the marker and ownership look-ups that
// tell it is not managed): the evaluator alone, and the server's whole
// answer to the hook's body (read, decision flow, answer) without the socket,
// which both calls share alike.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "approval/server/decision_flow.h"
#include "approval/server/hook_protocol.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "support/fake_shell.h"
#include "json/json.h"
#include "orchestration/plan_fixture.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/tool_permission.h"
#include "orchestration/store/journal.h"
#include "orchestration/store/runs.h"
#include "orchestration/values.h"
#include "storage/database.h"
#include "support/temp_dir.h"
#include "support/v2_plan_compiler.h"

namespace ravel {
namespace {

constexpr std::string_view kManaged = "7f0e0d0c-0b0a-4908-8706-050403020100";
constexpr std::string_view kOrdinary = "8f0e0d0c-0b0a-4908-8706-050403020100";

struct ManagedFixture {
    test::TempDir dir;
    std::shared_ptr<Database> db;
    std::shared_ptr<AppState> state;
    orchestration_sessions::OrchestrationToolPermissionEvaluator evaluator;

    ManagedFixture() {
        std::filesystem::create_directories(dir / "project");
        std::string const project = std::filesystem::canonical(dir / "project").string();
        std::ofstream(dir / "project" / "README.md") << "hi";
        db = *Database::open((dir / "ravelthorn.db").string());
        test::V2PlanBinding binding;
        binding.project_path = project;
        auto input = test::v2_start_input(test::compile_v2_plan(test::plan_fixture_definition(), binding), binding);
        orchestration::SaveOrchestrationDefinitionInput def;
        def.id = input.definition_id;
        def.name = "Release";
        def.plan = input.plan["definitionSnapshot"];
        (void)orchestration::save_orchestration_definition(*db, def);
        std::string const run = orchestration::start_orchestration_run(*db, std::move(input))->first.run.id;
        {
            auto guard = db->lock();
            (void)guard->conn().execute_batch(fmt::format(
                "UPDATE orchestration_runs SET status = 'running', started_at = {0};"
                "UPDATE orchestration_step_attempts SET status = 'running', session_id = '{1}', budget_admitted_at = {0} "
                "WHERE node_id = 'plan';",
                orchestration::now_millis(), kManaged));
        }
        state = std::make_shared<AppState>(db);
        auto registry = std::make_shared<orchestration_sessions::LiveOrchestrationAgentSessionRegistry>();
        state->orchestration_agent_sessions = registry;
        OrchestrationAgentSessionOwner const owner{run, "plan", 1};
        auto reserved = orchestration_sessions::reserve_managed_orchestration_session(
            *state, kManaged, owner, OrchestrationManagedSessionPurpose::AgentTurn, false);
        // Spawned and published, as session creation leaves it.
        auto claim = registry->claim_for_spawn(std::string(kManaged), owner);
        if (reserved && claim && *claim) {
            (*reserved)->mark_published();
            (*claim)->disarm();
        }
        (void)registry->record_managed_claude_policy_attestation(std::string(kManaged), std::nullopt);
    }
};

void BM_ManagedReadDecision(benchmark::State& s) {
    ManagedFixture f;
    std::optional<Json> const input = Json{{"file_path", "README.md"}};
    for (auto _ : s) {
        auto d = f.evaluator.evaluate_managed_tool_permission(std::string(kManaged), "Read", input, *f.state);
        if (!d || !std::holds_alternative<ManagedToolAllowed>(*d)) s.SkipWithError("managed Read was not allowed");
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_ManagedReadDecision);

void BM_OrdinaryListDecision(benchmark::State& s) {
    ManagedFixture f;
    std::optional<Json> const input = Json{{"path", "."}};
    for (auto _ : s) {
        auto d = f.evaluator.evaluate_managed_tool_permission(std::string(kOrdinary), "LS", input, *f.state);
        if (!d || !std::holds_alternative<ManagedToolNotManaged>(*d)) s.SkipWithError("ordinary session was managed");
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_OrdinaryListDecision);

// The application as the approval server sees it: the state, the registered
// evaluator and the server state's handle on both.
struct ServerFixture : ManagedFixture {
    test::FakeShell shell;
    TaskPool pool{TaskPool::Options{.name = "bench"}};
    CommandContext app{shell, pool};

    ServerFixture() {
        shell.states().manage(state);
        shell.states().manage<ManagedToolPermissionEvaluator>(
            std::make_shared<orchestration_sessions::OrchestrationToolPermissionEvaluator>());
        state->approval_state->set_app_handle(app);
    }
    /// The server's answer to one hook body: allowed or not.
    bool answer(std::string_view body) {
        auto input = approval::read_hook_input("application/json", body);
        if (!input) return false;
        return approval::handle_tool_approval(*state->approval_state, *input).allow;
    }
};

std::string hook_body(std::string_view session, std::string_view tool, Json input) {
    return dump_json(Json{{"wexel_session_id", session},
                          {"session_id", "cli-1"},
                          {"cwd", "/"},
                          {"tool_name", tool},
                          {"tool_input", std::move(input)}});
}

void BM_ServerAnswersManagedRead(benchmark::State& s) {
    ServerFixture f;
    std::string const body = hook_body(kManaged, "Read", Json{{"file_path", "README.md"}});
    for (auto _ : s)
        if (!f.answer(body)) s.SkipWithError("managed Read was not allowed");
}
BENCHMARK(BM_ServerAnswersManagedRead);

void BM_ServerAnswersOrdinaryList(benchmark::State& s) {
    ServerFixture f;
    std::string const body = hook_body(kOrdinary, "LS", Json{{"path", "."}});
    for (auto _ : s)
        if (!f.answer(body)) s.SkipWithError("ordinary LS was not allowed");
}
BENCHMARK(BM_ServerAnswersOrdinaryList);

}  // namespace
}  // namespace ravel
