#include "orchestration/gates/gate_recovery.h"

#include <gtest/gtest.h>

#include "orchestration/gates/gate_fixture.h"
#include "orchestration/store/command_executions.h"

namespace ravel::orchestration::test {
namespace {

class GateRecoveryTest : public GateFixture {
protected:
    // A reserved execution of a fresh grant, as a crash leaves it.
    void reserve(std::string const& execution_id) {
        auto input = approved("echo " + execution_id);
        CommandGateRequest const request{run.id,   "check",          1,         "check",          head,
                                         input.approval_id, worktree, input.command, input.timeout_ms, execution_id};
        auto reserved = authorize_orchestration_command_execution(*db, request);
        ASSERT_TRUE(reserved && reserved->reserved_request_hash);
    }
    std::string error_of(std::string const& execution_id) {
        return scalar(fmt::format("SELECT error_message FROM orchestration_command_executions WHERE execution_id = '{}'",
                                  execution_id));
    }
};

TEST_F(GateRecoveryTest, FailsOnlyTheCommandExecutionsWhoseProcessesAreProvenGone) {
    auto no_cleanup = [](ReviewSnapshotCleanup const&) -> std::expected<void, std::string> { return {}; };
    auto proof = [](std::string const& id) -> std::expected<void, std::string> {
        if (id == "alive") return std::unexpected(std::string("group 42 is alive"));
        if (id == "broken") throw std::runtime_error("proof crashed");
        return {};
    };
    auto nothing = recover_interrupted_orchestration_effects_at_startup_with_process_absence_proofs(
        *state, proof, proof, no_cleanup);
    EXPECT_EQ(nothing.recovered_commands + nothing.retained_commands + nothing.messages.size(), 0u);

    for (std::string id : {"gone", "alive", "broken"}) reserve(id);
    auto report = recover_interrupted_orchestration_effects_at_startup_with_process_absence_proofs(
        *state, proof, proof, no_cleanup);
    EXPECT_EQ(report.recovered_commands, 1u);
    EXPECT_EQ(report.retained_commands, 2u);
    std::vector<std::string> const want = {
        "command execution alive retained without mutation because group 42 is alive",
        "command execution broken retained because its PID proof task failed: proof crashed",
    };
    std::vector<std::string> got = report.messages;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(execution_status("gone"), "failed");
    EXPECT_EQ(error_of("gone"),
              "command execution was interrupted by an application restart after its exact process was proven absent");
    EXPECT_EQ(execution_status("alive"), "reserved");
    EXPECT_EQ(execution_status("broken"), "reserved");
}

}  // namespace
}  // namespace ravel::orchestration::test
