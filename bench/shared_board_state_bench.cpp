// The canonical reconstruction text of a 1,000-task shared board and the
// project tasks it shows, beside a bare parse of the same text: the work of
// every local change and every applied inbox page.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <string>
#include <vector>

#include "json/json.h"
#include "storage/project_task_store.h"
#include "task_board_sync/local_mutation.h"
#include "task_board_sync/project_mapping.h"

namespace {

constexpr char kShare[] = "11111111-1111-4111-8111-111111111111";
constexpr char kDevice[] = "44444444-4444-4444-8444-444444444444";

ravel::task_sync::TaskSyncV2BoardState board_of_1000() {
    std::vector<ravel::ProjectTask> tasks;
    for (int n = 0; n < 1000; ++n) {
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

void BM_CanonicalTextAndProjection(benchmark::State& state) {
    auto board = board_of_1000();
    for (auto _ : state) {
        auto text = ravel::task_board_sync::canonical_reconstruction_state_v2(kShare, 0, 1, 1, board).value();
        auto tasks = ravel::task_board_sync::project_tasks_from_reconstructed_state_v2(board, "/work/app", {}).value();
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(tasks);
    }
}
BENCHMARK(BM_CanonicalTextAndProjection)->Unit(benchmark::kMillisecond);

void BM_BareParseOfTheText(benchmark::State& state) {
    auto text = ravel::task_board_sync::canonical_reconstruction_state_v2(kShare, 0, 1, 1, board_of_1000()).value();
    for (auto _ : state) {
        auto parsed = ravel::parse_json(text);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_BareParseOfTheText)->Unit(benchmark::kMillisecond);

}  // namespace
