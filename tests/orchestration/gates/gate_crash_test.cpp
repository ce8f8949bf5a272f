/*
 * Proves that a gate whose application is killed in the middle of a command is cleaned up at the
 * next start. This executable starts itself again as the application, and that child runs the gate
 * from a static initializer, before any test could run. The parent waits until the command has
 * written the pid of its background process, kills the child, and then plays the next start by
 * recovering the process ledger first and the orchestration records second. A second recovery must
 * find nothing left to do.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>

#include "orchestration/gates/command_gate_settlement.h"
#include "orchestration/gates/gate_fixture.h"
#include "orchestration/gates/gate_recovery.h"
#include "process/ledger_recovery.h"
#include "support/command_lines.h"
#include "support/sync.h"

namespace ravel::orchestration::test {
namespace {

constexpr std::string_view kCrashChildFlag = "--gate-crash-child";

// The application that dies: this test executable started with the flag, a
// database path and a gate input; it runs the gate until it is killed.
bool const kCrashChildEntry = [] {
    // Runs during static initialization in every start of this executable. Without the flag and
    // exactly four arguments it returns and the tests run as usual.
    auto const args = ravel::test::own_arguments();
    if (args.size() != 4 || args[1] != kCrashChildFlag) return true;
    auto db = Database::open(args[2]);
    // Distinct codes tell a database failure from bad input. _Exit skips destructors and exit
    // handlers, which must not run for a half-initialized program.
    if (!db) std::_Exit(2);
    auto input = json::Reader<OrchestrationCommandGateInput>::read(Json::parse(args[3]));
    if (!input) std::_Exit(3);
    auto state = std::make_shared<AppState>(*db);
    state->command_gate_runs = new_command_gate_registry();
    TaskPool pool;
    (void)orchestration_execute_command_gate(*state, pool, *input);
    // Reached only if the gate ends before the kill; leaving here keeps the child from running the
    // test suite itself.
    std::_Exit(0);
}();

// Reads the state letter from the stat entry. The name in brackets may itself contain brackets or
// spaces, so the search starts from the last closing one: in "12 (sh) S 1" it is at index 6 and
// the state at index 8. A zombie (Z) counts as dead, since it only waits to be reaped.
bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return false;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class GateCrashTest : public GateFixture {};

TEST_F(GateCrashTest, AfterTheApplicationIsKilledTheNextStartLeavesNoSurvivorAndFailsTheGateOnce) {
    std::string const marker = (dir_ / "grandchild.pid").string();
    // The background sleep outlives its shell unless someone kills it. Its pid goes to the marker
    // file, and the wait keeps the gate command running in the meantime.
    auto input = approved("sleep 60 & echo $! > '" + marker + "'; wait");
    // A fixed id lets this process look up the execution that the other one reserves.
    input.execution_id = "crashed";
    Json arg = Json::object();
    arg["runId"] = input.run_id;
    arg["stepId"] = input.step_id;
    arg["attempt"] = input.attempt;
    arg["gateId"] = input.gate_id;
    arg["snapshotSha"] = input.snapshot_sha;
    arg["approvalId"] = input.approval_id;
    arg["projectPath"] = input.project_path;
    arg["command"] = input.command;
    arg["timeoutMs"] = input.timeout_ms;
    arg["executionId"] = *input.execution_id;

    SpawnOptions app;
    // These four entries are what the initializer above checks for: program, flag, database and
    // input.
    app.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), std::string(kCrashChildFlag),
                (dir_ / "ravelthorn.db").string(), arg.dump()};
    app.out = Stdio::Null;
    app.err = Stdio::Null;
    auto child = spawn(app);
    ASSERT_TRUE(child);
    // The application and then its gate helper start from scratch, which a
    // loaded machine may take long for; waiting ends early if the
    // application ends without having started the command.
    pid_t grandchild = 0;
    bool ended_early = false;
    ASSERT_TRUE(ravel::test::eventually(
        [&] {
            std::ifstream in(marker);
            in >> grandchild;
            if (grandchild > 0) return true;
            // Also paces the polling at about 10 ms. A failed wait counts as an early end, as does
            // an exit status.
            auto exited = child->wait_for(std::chrono::milliseconds(10));
            ended_early = !exited || exited->has_value();
            return ended_early;
        },
        std::chrono::seconds(120)))
        << "the gate command did not start within 120 s";
    // Polling also stops when the child dies, so this check separates a started command from an
    // application that gave up.
    ASSERT_FALSE(ended_early) << "the application ended before the gate command started";
    EXPECT_EQ(execution_status("crashed"), "reserved");
    // SIGKILL cannot be caught, so the application gets no chance to stop its command or settle
    // the gate.
    ASSERT_TRUE(child->signal(SIGKILL));
    ASSERT_TRUE(child->wait());
    // Without a living survivor at this point, the recovery below would have nothing to prove. The
    // absence proof must fail for the same reason.
    EXPECT_TRUE(process_alive(grandchild));
    EXPECT_FALSE(live_command_gate_process_absence_proof("crashed"));

    // The next start: the ledger first, then the gates.
    ASSERT_TRUE(pid_tracker::initialize_and_recover());
    // The order is essential: the gate is failed only on proof that its processes are gone, and
    // that proof does not hold until the ledger recovery has dealt with the survivor.
    auto report = recover_interrupted_orchestration_effects_at_startup_with_process_absence_proofs(
        *state, live_command_gate_process_absence_proof, live_command_gate_process_absence_proof,
        [](ReviewSnapshotCleanup const&) -> std::expected<void, std::string> { return {}; });
    EXPECT_EQ(report.recovered_commands, 1u);
    // The streamed text is evaluated only on failure, when there is a first message to read.
    EXPECT_TRUE(report.messages.empty()) << report.messages.front();
    EXPECT_TRUE(ravel::test::eventually([&] { return !process_alive(grandchild); }, std::chrono::seconds(30)));
    EXPECT_EQ(execution_status("crashed"), "failed");

    // The first pass settled the execution, so a repeated start neither recovers it again nor
    // retains it.
    auto again = recover_interrupted_orchestration_effects_at_startup_with_process_absence_proofs(
        *state, live_command_gate_process_absence_proof, live_command_gate_process_absence_proof,
        [](ReviewSnapshotCleanup const&) -> std::expected<void, std::string> { return {}; });
    EXPECT_EQ(again.recovered_commands + again.retained_commands, 0u);
}

}  // namespace
}  // namespace ravel::orchestration::test
