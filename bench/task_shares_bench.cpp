// Listing 1,000 shared-board bindings beside the bare query, and checking
// and ordering a 1,000-member roster answer beside a bare parse of it.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "json/json.h"
#include "json/read.h"
#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/shared_task_boards.h"
#include "support/temp_dir.h"
#include "task_collaboration/member_roster.h"
#include "task_collaboration/wire.h"

namespace {

using namespace ravel;

// Compares two higher-level reads with the bare work beneath them: a typed board listing with a
// hand-stepped SQL query, and a validated roster with a parse of its JSON. The two board
// benchmarks share one database, filled before their timed loops, and the two roster benchmarks
// share one text that is built on first use and then kept. The ids in both data sets come from one
// generator, with offsets that keep the different kinds of id apart.
std::string uuid_of(int n, char version_digit = '4') {
    // The number fills the first and last groups in zero-padded hex, so n = 10 gives
    // 0000000a-0000-4000-8000-00000000000a, and text order matches numeric order.
    return fmt::format("{:08x}-0000-{}000-8000-{:012x}", n, version_digit, n);
}

struct Boards {
    // Must stay declared before db: the database path is derived from it, and members are
    // destroyed in reverse, so db is released before the directory goes.
    test::TempDir dir;
    std::shared_ptr<Database> db = *Database::open((dir / "ravelthorn.db").string());
    Boards() {
        for (int i = 0; i < 1000; ++i) {
            SharedTaskBoard b;
            b.shared_project_id = uuid_of(i);
            b.board_path = "/work/project-" + std::to_string(i);
            b.board_title = "Project " + std::to_string(i);
            b.role = i % 2 ? "owner" : "editor";
            b.membership_id = uuid_of(i + 5000);
            b.state = "active";
            b.membership_generation = 1;
            b.key_epoch = 1;
            // This version and the schema version below must match the WHERE clause of
            // BM_PlainBoardSelect, or its query would return no rows.
            b.protocol_version = "task-sync-v2";
            b.schema_version = 2;
            b.created_at = i;
            // Produces ties on purpose-sized groups: 1,000 rows share the values 0 to 96, ten or
            // eleven rows each, so the query's second sort key decides the order within a group.
            b.updated_at = i % 97;
            (void)upsert_shared_task_board(*db, b);
        }
        // Both readers start from the same settled file.
        (void)db->lock()->conn().execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    }
};

Boards& boards() {
    static Boards b;
    return b;
}

void BM_ListSharedTaskBoards(benchmark::State& state) {
    auto& b = boards();
    for (auto _ : state) {
        auto listed = list_shared_task_boards(*b.db);
        benchmark::DoNotOptimize(listed->size());
    }
}
BENCHMARK(BM_ListSharedTaskBoards)->Unit(benchmark::kMicrosecond);

void BM_PlainBoardSelect(benchmark::State& state) {
    auto& b = boards();
    for (auto _ : state) {
        // Taking the lock and preparing the statement are inside the loop and so are timed. The
        // guard is declared before the statement, which is therefore destroyed while the lock is
        // still held.
        auto guard = b.db->lock();
        auto stmt = guard->conn().prepare(
            "SELECT shared_project_id, board_path, board_title, role, owner_display_name, membership_id, state, "
            "membership_generation, key_epoch, last_server_sequence, protocol_version, schema_version, created_at, "
            "updated_at FROM shared_task_boards WHERE protocol_version = 'task-sync-v2' AND schema_version = 2 "
            "ORDER BY updated_at DESC, shared_project_id ASC");
        // The rows read as they come: texts and numbers, no record.
        std::size_t bytes = 0;
        // Columns 0 to 6 and column 10, protocol_version, are read as text and add their length;
        // the other six are integers and add a fixed 8 bytes each.
        while (*stmt->step())
            for (int column = 0; column < 14; ++column)
                bytes += column >= 7 && column != 10 ? sizeof(std::int64_t) : storage::read_text(*stmt, column)->size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_PlainBoardSelect)->Unit(benchmark::kMicrosecond);

std::string const& roster_text() {
    static std::string const text = [] {
        Json members = Json::array();
        // Counting down puts the membership ids in descending order, so the input does not arrive
        // already sorted by id.
        for (int i = 999; i >= 0; --i)
            members.push_back({{"membership_id", uuid_of(i)},
                               {"member_account_id", uuid_of(i + 10000)},
                               {"collaboration_display_name", "Member " + std::to_string(i)}});
        return Json{{"membership_generation", 3}, {"key_epoch", 2}, {"members", members}}.dump();
    }();
    return text;
}

void BM_RosterValidateAndSort(benchmark::State& state) {
    for (auto _ : state) {
        auto parsed = parse_json(roster_text(), DuplicateKeys::KeepAll);
        auto wire = json::read<task_collaboration::TaskShareMembersWire>(*parsed);
        // The wire value is moved from, which is fine here because each pass parses and reads a
        // new one; the roster is therefore built from the unsorted input every time.
        auto roster = task_collaboration::validated_member_roster(std::move(*wire));
        benchmark::DoNotOptimize(roster->members.size());
    }
}
BENCHMARK(BM_RosterValidateAndSort)->Unit(benchmark::kMicrosecond);

void BM_RosterBareParse(benchmark::State& state) {
    for (auto _ : state) {
        auto parsed = parse_json(roster_text());
        benchmark::DoNotOptimize(parsed->size());
    }
}
BENCHMARK(BM_RosterBareParse)->Unit(benchmark::kMicrosecond);

}  // namespace
