// Benchmarks of command gates: a gate of `true` end to end (authorization,
// helper spawn and admission, absence proof, durable completion) beside a
// bare spawn of `/bin/sh -c true` and its wait, and in turn with its own
// clean-worktree checks run alone; and the capture of 100 MiB of output
// through the 2 MiB bound beside `cat > /dev/null` of the stream.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "interleaved_pairs.h"
#include "orchestration/gates/command_gate_execution.h"
#include "orchestration/gates/command_gate_registry.h"
#include "orchestration/gates/command_gate_run.h"
#include "orchestration/gates/helper_entry.h"
#include "orchestration/plan_fixture.h"
#include "orchestration/store/approvals.h"
#include "orchestration/store/journal.h"
#include "orchestration/store/runs.h"
#include "process/login_path.h"
#include "process/subprocess.h"
#include "runtime/task_pool.h"
#include "storage/database.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/v2_plan_compiler.h"

namespace ravel {
namespace {

namespace orch = orchestration;
// Measures command gates against cheaper work of the same shape. GateWorld prepares a database, a
// running plan and a git worktree, and its grant() produces a new commit with an approved request,
// which one gate execution then uses. Two benchmarks run such gates, one of them pairing each gate
// with bare worktree checks at the same commit; a plain shell spawn gives the lower reference. The
// remaining two push kStream bytes through a pipe, once into the gate's bounded reader and once
// into cat, sharing write_stream as the producer.
constexpr std::size_t kStream = 100u * 1024 * 1024;

// A running run whose "check" gate runs `true` in a real worktree.
struct GateWorld {
    // First member, hence destroyed last: the database, the repository and the worktree all live
    // inside it.
    test::TempDir dir;
    std::shared_ptr<Database> db;
    std::shared_ptr<AppState> state;
    std::unique_ptr<test::GitRepo> repo;
    std::string run_id, worktree;
    TaskPool pool;
    int commits = 0;

    GateWorld() {
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        ::setenv("RAVELTHORN_HOME", (dir / "home").c_str(), 1);  // its own worktree lifecycle lock
        // Comes before the GitRepo below is created, so its commits do not depend on the user's
        // git settings.
        test::isolate_git_config();
        std::filesystem::create_directories(dir / "project");
        // canonical() fails on a missing path, so the directory is created first. It also resolves
        // symlinks, giving the plan and the session row one spelling of the path.
        std::string const project = std::filesystem::canonical(dir / "project").string();
        db = Database::open((dir / "ravelthorn.db").string()).value();
        Json definition = test::plan_fixture_definition();
        // Changed before compilation, so the compiled plan holds the same command that grant()
        // later asks approval for.
        for (auto& node : definition["nodes"])
            if (node["id"] == "check") node["command"] = "true";
        test::V2PlanBinding binding;
        binding.project_path = project;
        auto input = test::v2_start_input(test::compile_v2_plan(definition, binding), binding);
        orch::SaveOrchestrationDefinitionInput def;
        // Saved under the id the start input refers to, and before the run starts, because input
        // is moved away there.
        def.id = input.definition_id;
        def.name = "Bench";
        def.plan = input.plan["definitionSnapshot"];
        if (!orch::save_orchestration_definition(*db, def)) std::abort();
        run_id = orch::start_orchestration_run(*db, std::move(input)).value().first.run.id;
        if (!orch::transition_orchestration_run(*db, {run_id, orch::OrchestrationRunStatus::Running, std::nullopt}))
            std::abort();
        // Nothing dispatches steps here, so the attempt is put directly into the running, admitted
        // state.
        sql("UPDATE orchestration_step_attempts SET status = 'running', budget_admitted_at = 1 WHERE node_id = 'check'");
        repo = std::make_unique<test::GitRepo>(dir / "wt");
        worktree = std::filesystem::canonical(dir / "wt").string();
        // Needs the canonical worktree path, so it follows the repository's creation. The row ties
        // that worktree to the project.
        sql(fmt::format("INSERT INTO sessions (id, agent_id, name, project_path, isolation, worktree_path, status, "
                        "created_at) VALUES ('s-wt', 'codex', 'gate', '{}', 'worktree', '{}', 'closed', 'now')",
                        project, worktree));
        state = std::make_shared<AppState>(db);
        state->command_gate_runs = orch::new_command_gate_registry();
    }
    // Holds the database lock for the whole batch, so it must not be called with that lock already
    // held. A failure aborts, since no measurement makes sense on a half-built world.
    void sql(std::string const& text) {
        auto guard = db->lock();
        if (!guard || !guard->conn().execute_batch(text)) std::abort();
    }
    // A fresh commit and an approved grant of `true` at it.
    orch::OrchestrationCommandGateInput grant() {
        // The counter makes the content differ each time ("1", then "2"), so there is always a
        // change to commit and every grant gets its own head.
        repo->write("n.txt", std::to_string(++commits));
        std::string const head = repo->commit_all("c");
        // The run, step, attempt, binding key, commit, command, directory and timeout (600000 ms,
        // ten minutes) appear again in the input returned below; change both places together.
        orch::RequestOrchestrationApprovalInput in;
        in.run_id = run_id;
        in.step_id = "check";
        in.attempt = 1;
        in.binding_key = "check";
        in.snapshot_sha = head;
        in.command = "true";
        in.cwd = worktree;
        in.timeout_ms = 600000;
        in.kind = "tool";
        in.prompt = "Run?";
        auto approval = orch::request_orchestration_approval(*db, in).value().first;
        if (!orch::resolve_orchestration_approval(*db, {approval.id, true, std::nullopt, std::nullopt})) std::abort();
        return {run_id, "check", 1, "check", head, approval.id, worktree, "true", 600000, std::nullopt};
    }
};

// Commit and approval are made with the timer paused, leaving only the gate's execution in the
// result. Each iteration needs its own grant.
void BM_CommandGateTrueEndToEnd(benchmark::State& st) {
    GateWorld world;
    for (auto _ : st) {
        st.PauseTiming();
        auto input = world.grant();
        st.ResumeTiming();
        auto result = orch::orchestration_execute_command_gate(*world.state, world.pool, input);
        if (!result || !result->success) st.SkipWithError(result ? "gate failed" : result.error().c_str());
    }
}
BENCHMARK(BM_CommandGateTrueEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The checks of the frozen worktree a gate makes: before the run's fence,
// after the durable reservation and after the command.
constexpr int kGateWorktreeChecks = 3;

// Runs the checks and the gate back to back on the same commit, so that a change in machine load
// affects both halves of a pair. Only the gate's time is reported as the iteration time; grant()
// falls in neither section.
void BM_CommandGateTrueBesideItsWorktreeChecks(benchmark::State& st) {
    GateWorld world;
    // The application computes its login-shell PATH once per run, before
    // its first gate.
    (void)login_shell_path();
    bench::InterleavedPairs pairs;
    for (auto _ : st) {
        auto input = world.grant();
        bench::Section floor_section;
        for (int i = 0; i < kGateWorktreeChecks; ++i)
            if (!orch::validate_command_gate_snapshot(world.worktree, input.snapshot_sha)) {
                st.SkipWithError("worktree check failed");
                return;
            }
        // Read before the gate's section opens, so the two stretches do not overlap.
        auto const floor = floor_section.elapsed();
        bench::Section ours_section;
        auto result = orch::orchestration_execute_command_gate(*world.state, world.pool, input);
        auto const ours = ours_section.elapsed();
        if (!result || !result->success) {
            st.SkipWithError(result ? "gate failed" : result.error().c_str());
            return;
        }
        pairs.add(ours, floor);
        // The section gives milliseconds and the benchmark expects seconds: 42 ms becomes 0.042.
        st.SetIterationTime(ours.first / 1000);
    }
    pairs.report(st);
}
BENCHMARK(BM_CommandGateTrueBesideItsWorktreeChecks)->Unit(benchmark::kMillisecond)->Iterations(11)->UseManualTime();

// The wait is inside the loop, so an iteration covers the shell's whole life and no child is left
// unreaped.
void BM_BareShellTrue(benchmark::State& st) {
    for (auto _ : st) {
        auto child = spawn(SpawnOptions{.argv = {"/bin/sh", "-c", "true"}, .out = Stdio::Null, .err = Stdio::Null});
        if (!child || !child->wait()) st.SkipWithError("spawn failed");
    }
}
BENCHMARK(BM_BareShellTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes ownership of fd and closes it, which is how the reader learns that the stream has ended.
// With full writes this takes 1600 chunks of 64 KiB; a short write only lowers left by what was
// accepted, and an error ends the stream early.
void write_stream(int fd) {
    std::string const chunk(64 * 1024, 'x');
    std::size_t left = kStream;
    while (left > 0) {
        ssize_t w = ::write(fd, chunk.data(), std::min(left, chunk.size()));
        if (w <= 0) break;
        left -= static_cast<std::size_t>(w);
    }
    ::close(fd);
}

void BM_Capture100MiBThroughTheBound(benchmark::State& st) {
    for (auto _ : st) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        // A pipe holds far less than 100 MiB, so writing and reading must go on at the same time;
        // on one thread the writer would block forever.
        std::thread writer(write_stream, fds[1]);
        auto kept = orch::read_command_gate_pipe(fds[0], -1);
        // The read end stays open until the writer is done, because a write to a pipe without a
        // reader raises SIGPIPE.
        writer.join();
        ::close(fds[0]);
        // The stream is far larger than the bound, so a correct capture is exactly at the limit; a
        // smaller size means output was lost.
        if (!kept || kept->size() != orch::kCommandGateOutputLimit) st.SkipWithError("capture failed");
    }
    // Counts the bytes sent, not those kept, so the rate compares directly with the cat benchmark.
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kStream));
}
BENCHMARK(BM_Capture100MiBThroughTheBound)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cat100MiBToDevNull(benchmark::State& st) {
    for (auto _ : st) {
        auto child = spawn(SpawnOptions{.argv = {"/bin/sh", "-c", "cat > /dev/null"},
                                        .in = Stdio::Pipe,
                                        .out = Stdio::Null,
                                        .err = Stdio::Null});
        if (!child) std::abort();
        // release() passes the descriptor to write_stream, which closes it; cat then sees end of
        // input and the wait can return. No thread is needed, as cat drains the pipe in its own
        // process.
        write_stream(child->stdin_pipe().release());
        (void)child->wait();
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kStream));
}
BENCHMARK(BM_Cat100MiBToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ravel
