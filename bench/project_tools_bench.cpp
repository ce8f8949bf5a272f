// The git build signature beside the two git runs it is made of, started
// directly; and a shared board's projection replacement of 1,000 tasks beside
// plain INSERTs of the same rows in one transaction.
#include <benchmark/benchmark.h>

#include <chrono>

#include "process/subprocess.h"
#include "project_tools/build_artifacts.h"
#include "storage/database.h"
#include "storage/task_sync_store.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

// Two comparisons are timed here, each between an application function and the plain work it
// stands for. The git pair shares one repository that signature_repo() builds on first use, and
// both benchmarks ask for it before their loop starts, so its creation is not timed. The board
// pair takes its rows from board_tasks(), and each of the two writes them to a database of its own
// in a fresh temporary folder. The path "/board" ties the tasks, the board record and the plain
// DELETE together.
struct SignatureRepo {
    test::TempDir dir;
    test::GitRepo repo{dir / "repo"};
    SignatureRepo() {
        for (int i = 0; i < 200; ++i) repo.write("src/file" + std::to_string(i) + ".txt", "line\n");
        repo.commit_all("files");
        repo.write("src/file1.txt", "changed\n");
        repo.write("untracked.txt", "new\n");
    }
};

SignatureRepo& signature_repo() {
    // Built on the first call and kept until the process exits, so whichever git benchmark runs
    // first pays for the set-up and both see the same working tree.
    static SignatureRepo repo;
    return repo;
}

void BM_GitBuildSignature(benchmark::State& state) {
    std::string const dir = signature_repo().repo.path().string();
    for (auto _ : state) benchmark::DoNotOptimize(git_build_signature(dir));
}
// Real time is used because git works in child processes, whose CPU time does not show in this
// thread's.
BENCHMARK(BM_GitBuildSignature)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitRevParseAndStatusDirect(benchmark::State& state) {
    fs::path const dir = signature_repo().repo.path();
    for (auto _ : state) {
        // The two commands run one after the other within each iteration, so the reported time is
        // the sum of two process runs, each with its own deadline of 10 seconds.
        for (auto const& args : {std::vector<std::string>{"git", "rev-parse", "HEAD"},
                                 std::vector<std::string>{"git", "status", "--porcelain"}}) {
            SpawnOptions o;
            o.argv = args;
            o.cwd = dir;
            benchmark::DoNotOptimize(run_with_deadline(o, std::chrono::seconds(10)));
        }
    }
}
BENCHMARK(BM_GitRevParseAndStatusDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kBoardTasks = 1000;

std::vector<ProjectTask> board_tasks() {
    std::vector<ProjectTask> tasks;
    for (int i = 0; i < kBoardTasks; ++i) {
        ProjectTask t;
        t.id = "task-" + std::to_string(i);
        // Has to equal board_path in bench_board() and the path in the DELETE of the plain
        // benchmark, which would otherwise leave the previous iteration's rows in place.
        t.project_path = "/board";
        t.title = "Task " + std::to_string(i);
        t.details = "Some details of the task";
        t.status = "todo";
        t.order_index = i;
        t.created_at = 1;
        t.updated_at = 1;
        tasks.push_back(std::move(t));
    }
    return tasks;
}

SharedTaskBoard bench_board() {
    SharedTaskBoard b;
    b.shared_project_id = "sp";
    b.board_path = "/board";
    b.role = "owner";
    b.state = "active";
    b.created_at = 1;
    b.updated_at = 1;
    return b;
}

void BM_ReplaceSharedBoardProjection(benchmark::State& state) {
    test::TempDir dir;
    auto db = Database::open((dir / "ravelthorn.db").string());
    auto const tasks = board_tasks();
    auto const board = bench_board();
    // The same 1,000 ids are handed over in every iteration: the first one meets a new database,
    // the later ones a board that was already stored.
    for (auto _ : state) {
        auto r = replace_shared_task_board_projection(**db, board, tasks);
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
}
BENCHMARK(BM_ReplaceSharedBoardProjection)->Unit(benchmark::kMillisecond);

void BM_PlainInsertsInOneTransaction(benchmark::State& state) {
    test::TempDir dir;
    auto db = Database::open((dir / "ravelthorn.db").string());
    auto const tasks = board_tasks();
    for (auto _ : state) {
        // Declared before the transaction, so it is destroyed after it: the connection stays
        // locked until the transaction object is gone. Locking is part of the timed work.
        auto guard = (*db)->lock();
        auto& conn = guard->conn();
        auto tx = sqlite::Transaction::begin(conn);
        (void)conn.execute_batch("DELETE FROM project_tasks WHERE project_path = '/board'");
        for (auto const& t : tasks) {
            // Prepared anew for each row, so an iteration includes 1,000 prepares besides the
            // 1,000 inserts.
            auto stmt = conn.prepare(
                "INSERT INTO project_tasks (id, project_path, title, details, status, order_index, images, "
                "completed_at, completion_note, completion_percent, created_at, updated_at, spec, merged_into, "
                "parent_task_id, needs_action, owner_membership_id, completed_session_id, attachments) VALUES (?1, ?2, "
                "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)");
            (void)stmt->bind_all(t.id, t.project_path, t.title, t.details, t.status, t.order_index, t.images,
                                 t.completed_at, t.completion_note, t.completion_percent, t.created_at, t.updated_at,
                                 t.spec, t.merged_into, t.parent_task_id, std::int64_t{0}, t.owner_membership_id,
                                 t.completed_session_id, t.attachments);
            (void)stmt->run();
        }
        (void)tx->commit();
    }
}
BENCHMARK(BM_PlainInsertsInOneTransaction)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravel
