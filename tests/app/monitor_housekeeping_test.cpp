/*
 * Drives the startup housekeeping with a fake store and checks both the printed lines and the
 * calls made. Three sweeps run in a fixed order: expired data, interrupted runs, telemetry. Each
 * gets a time derived from the given now.
 */
#include <gtest/gtest.h>

#include "app/monitor_housekeeping.h"
#include "core/result.h"

namespace ravel {
namespace {

struct PurgeCounts {
    std::int64_t runs = 0;
    std::int64_t health_rows = 0;
    std::int64_t findings = 0;
};

// Answers each sweep with a canned result and records the times it was given.
struct FakeMonitorStore {
    // The defaults are successes with zero counts, which print nothing.
    Result<PurgeCounts> purge = PurgeCounts{};
    Result<std::int64_t> interrupted = 0;
    Result<std::int64_t> telemetry = 0;
    std::vector<std::string> calls;
};

// The header comes before these overloads, so argument-dependent lookup has to find them; keep
// them in the namespace of FakeMonitorStore.
Result<PurgeCounts> purge_expired_monitor_data(FakeMonitorStore& s, std::int64_t cutoff) {
    s.calls.push_back("data<" + std::to_string(cutoff));
    return s.purge;
}
Result<std::int64_t> fail_interrupted_monitor_runs(FakeMonitorStore& s, std::int64_t now) {
    s.calls.push_back("runs@" + std::to_string(now));
    return s.interrupted;
}
Result<std::int64_t> purge_expired_monitor_telemetry(FakeMonitorStore& s, std::int64_t cutoff) {
    s.calls.push_back("spans<" + std::to_string(cutoff));
    return s.telemetry;
}

TEST(MonitorHousekeeping, SweepsInOrderAndPrintsTheirLines) {
    struct Case {
        char const* name;
        FakeMonitorStore store;
        std::vector<std::string> want;
    };
    auto const failure = std::unexpected(AppError::database("Prepare failed: no such table: monitor_runs"));
    // One nonzero count is enough to print the whole purge line, zeros included. The 9 purged
    // telemetry rows print nothing; that sweep speaks only when it fails.
    Case cases[] = {
        {"nothing to do", {}, {}},
        {"counts", {PurgeCounts{0, 0, 2}, 3, 9},
         {"[startup] Monitor retention: purged 0 run(s), 0 health row(s), 2 finding(s)",
          "[startup] Monitor: failed over 3 interrupted run(s)"}},
        {"every sweep fails", {failure, failure, failure},
         {"[startup] Failed to purge expired monitor data: Database error: Prepare failed: no such table: monitor_runs",
          "[startup] Failed to sweep interrupted monitor runs: Database error: Prepare failed: no such table: "
          "monitor_runs",
          "[startup] Failed to purge monitor telemetry: Database error: Prepare failed: no such table: monitor_runs"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> printed;
        run_monitor_housekeeping(c.store, 10'000'000, [&](std::string const& l) { printed.push_back(l); });
        EXPECT_EQ(printed, c.want);
        // Times are in seconds: 10000000 - 7776000 (90 days) = 2224000 and 10000000 - 604800 (7
        // days) = 9395200. The same three calls are expected in the failing case, so one failed
        // sweep does not stop the next.
        EXPECT_EQ(c.store.calls, (std::vector<std::string>{"data<2224000", "runs@10000000", "spans<9395200"}));
    }
}

}  // namespace
}  // namespace ravel
