// Start-up of the headless harness, from exec to its ready line, with an
// existing data directory:
//   - beside its floor, a bare program (the sqlite3 shell) opening the same
//     database file and reading its schema;
//   - with a 100 MB database beside the same start with a fresh (about 1 MB)
//     one.
// The two sides of a pair run in turn, so a machine whose speed drifts loads
// both alike; the counters are medians over the pairs, with the spread of the
// ratio (ratio_min, ratio_max).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/sqlite.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t const mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A data directory and home for the harness; the database made by a first
// start, optionally grown by a table of blobs.
struct Install {
    ravel::test::TempDir dir;
    fs::path data = dir / "data";
    fs::path home = dir / "home";

    explicit Install(std::size_t extra_megabytes) {
        fs::create_directories(data);
        fs::create_directories(home);
        start_and_stop();
        if (extra_megabytes == 0) return;
        auto conn = ravel::sqlite::Connection::open((data / "ravelthorn.db").string(), SQLITE_OPEN_READWRITE);
        if (!conn) throw std::runtime_error(conn.error().message);
        auto grown = conn->execute_batch(
            "CREATE TABLE bench_ballast(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
            "WHERE i < " +
            std::to_string(extra_megabytes * 16) + ") INSERT INTO bench_ballast SELECT randomblob(65536) FROM n;");
        if (!grown) throw std::runtime_error(grown.error().message);
    }

    fs::path database() const { return data / "ravelthorn.db"; }

    // Exec to the ready line, in milliseconds; the harness is then told to
    // exit and waited for outside the figure.
    double start_and_stop() {
        auto const start = Clock::now();
        ravel::test::Harness harness({.data_dir = data, .home = home});
        double const elapsed = ms_since(start);
        harness.close_and_wait(std::chrono::seconds(60));
        return elapsed;
    }
};

// The floor: "sqlite3 FILE 'PRAGMA schema_version'", exec to exit.
double bare_open(fs::path const& database) {
    std::string const program = "/usr/bin/sqlite3";
    std::string const file = database.string();
    std::string const sql = "PRAGMA schema_version;";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(file.c_str()), const_cast<char*>(sql.c_str()),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    auto const start = Clock::now();
    pid_t pid = -1;
    int const rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("sqlite3 could not be started");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ms_since(start);
}

void report(benchmark::State& state, std::vector<double> const& ours, std::vector<double> const& floor) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / floor[i]);
    state.counters["ours_ms"] = median(ours);
    state.counters["floor_ms"] = median(floor);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

void BM_StartupBesideBareOpen(benchmark::State& state) {
    if (!fs::exists("/usr/bin/sqlite3")) {
        state.SkipWithError("the sqlite3 shell is not installed");
        return;
    }
    Install install(0);
    std::vector<double> ours, floor;
    for (auto _ : state) {
        ours.push_back(install.start_and_stop());
        floor.push_back(bare_open(install.database()));
        state.SetIterationTime(ours.back() / 1000);
    }
    report(state, ours, floor);
}
BENCHMARK(BM_StartupBesideBareOpen)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_StartupLargeBesideSmallDatabase(benchmark::State& state) {
    Install small(0);
    Install large(100);
    std::vector<double> ours, floor;
    for (auto _ : state) {
        ours.push_back(large.start_and_stop());
        floor.push_back(small.start_and_stop());
        state.SetIterationTime(ours.back() / 1000);
    }
    report(state, ours, floor);
    state.counters["large_mb"] = static_cast<double>(fs::file_size(large.database())) / 1e6;
    state.counters["small_mb"] = static_cast<double>(fs::file_size(small.database())) / 1e6;
}
BENCHMARK(BM_StartupLargeBesideSmallDatabase)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
