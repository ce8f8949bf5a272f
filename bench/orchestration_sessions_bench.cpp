// The approval server's decision for a tool call of an orchestration-managed
// session ("Read" of a workspace file: marker reads, teardown lock and run
// fence, live owner, bound attempt with the prompt budget, frozen runtime,
// policy attestation, path confinement) beside its decision for a read-only
// list tool of an ordinary session (the marker and ownership look-ups that
// tell it is not managed).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app_state/app_state.h"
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
        (void)orchestration_sessions::reserve_managed_orchestration_session(
            *state, kManaged, OrchestrationAgentSessionOwner{run, "plan", 1}, OrchestrationManagedSessionPurpose::AgentTurn,
            false);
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

}  // namespace
}  // namespace ravel
