// The canonical reconstruction text of a shared board and the project tasks
// it shows, beside a bare parse of the same text, taken in turn: the work of
// every local change and every applied inbox page. The board is the largest
// one of its kind of task whose state still fits one snapshot frame (at most
// 196,568 bytes of canonical text): 68 tasks with 200-character details,
// about 2.9 KB each, most of it the version and writer of every field.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <string>
#include <vector>

#include "interleaved_pairs.h"
#include "json/json.h"
#include "storage/project_task_store.h"
#include "task_board_sync/local_mutation.h"
#include "task_board_sync/project_mapping.h"

namespace {

constexpr char kShare[] = "11111111-1111-4111-8111-111111111111";
constexpr char kDevice[] = "44444444-4444-4444-8444-444444444444";

constexpr int kTasks = 68;

ravel::task_sync::TaskSyncV2BoardState largest_board() {
    std::vector<ravel::ProjectTask> tasks;
    for (int n = 0; n < kTasks; ++n) {
        ravel::ProjectTask t;
        char id[37];
        std::snprintf(id, sizeof id, "aaaaaaaa-0000-4000-8000-%012d", n);
        t.id = id;
        t.project_path = "/work/app";
        t.title = "Task " + std::to_string(n);
        t.details = std::string(200, 'd');
        t.status = "todo";
        t.order_index = n;
        t.created_at = 10 + n;
        t.updated_at = 20 + n;
        tasks.push_back(t);
    }
    return ravel::task_board_sync::initial_task_sync_v2_state_from_project_tasks(tasks, {}, kDevice).value();
}

// Every local change and every applied inbox page writes the canonical text
// and rebuilds the project tasks; the floor is a bare parse of that text.
void BM_StateTextAndProjectionBesideParse(benchmark::State& state) {
    auto board = largest_board();
    auto const text = ravel::task_board_sync::canonical_reconstruction_state_v2(kShare, 0, 1, 1, board).value();
    ravel::bench::InterleavedPairs pairs;
    for (auto _ : state) {
        ravel::bench::Section floor_section;
        auto parsed = ravel::parse_json(text);
        benchmark::DoNotOptimize(parsed);
        auto const floor = floor_section.elapsed();
        ravel::bench::Section ours_section;
        auto canonical = ravel::task_board_sync::canonical_reconstruction_state_v2(kShare, 0, 1, 1, board);
        auto tasks = ravel::task_board_sync::project_tasks_from_reconstructed_state_v2(board, "/work/app", {});
        benchmark::DoNotOptimize(canonical);
        benchmark::DoNotOptimize(tasks);
        auto const ours = ours_section.elapsed();
        if (!parsed || !canonical || !tasks || *canonical != text) {
            state.SkipWithError("the board did not round-trip");
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    pairs.report(state);
}
BENCHMARK(BM_StateTextAndProjectionBesideParse)->Unit(benchmark::kMillisecond)->Iterations(30)->UseManualTime();

}  // namespace
