// A running version-2 orchestration run through the headless application:
// the fixture plan saved, started over a project and set running, its
// planner step made ready, so a managed session may be started for it.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "orchestration/plan_fixture.h"
#include "support/harness.h"
#include "support/v2_plan_compiler.h"

namespace ravel::test {

/// Starts the run run_id of the definition (the fixture plan unless
/// another is given) over project_path and makes its planner step ready; a
/// failure is added to the test where a step fails.
inline void start_running_run(Harness& h, std::string_view run_id, std::string const& project_path,
                              Json const& definition = plan_fixture_definition()) {
    V2PlanBinding binding;
    binding.project_path = project_path;
    Json plan = compile_v2_plan(definition, binding);
    ASSERT_TRUE(h.call("orchestration_save_definition",
                       {{"input", {{"id", "def-release"}, {"name", "Release"}, {"plan", definition}}}})
                    .contains("ok"));
    Json started = h.call("orchestration_start_run", {{"input",
                                                       {{"id", run_id},
                                                        {"requestHash", std::string(64, 'a')},
                                                        {"definitionId", plan["definitionId"]},
                                                        {"projectPath", project_path},
                                                        {"objective", binding.objective},
                                                        {"plan", plan},
                                                        {"policy", plan["policy"]},
                                                        {"budget", plan["budget"]},
                                                        {"baseSha", *binding.base_sha}}}});
    ASSERT_TRUE(started.contains("ok")) << dump_json(started);
    Json running = h.call("orchestration_transition_run", {{"input", {{"runId", run_id}, {"status", "running"}}}});
    ASSERT_EQ(running["ok"]["status"], "running") << dump_json(running);
    Json moved = h.call("orchestration_transition_step",
                        {{"input", {{"runId", run_id}, {"stepId", "plan"}, {"attempt", 1}, {"status", "ready"}}}});
    ASSERT_EQ(moved["ok"]["status"], "ready") << dump_json(moved);
}

/// The owner of the run's planner attempt, as create_session names it.
inline Json planner_owner(std::string_view run_id) {
    return Json{{"runId", run_id}, {"stepId", "plan"}, {"attempt", 1}};
}

}  // namespace ravel::test
