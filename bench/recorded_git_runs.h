// The application records every git run it starts (process/run_records.h):
// the benchmarks of git views and writes time them recorded, as the
// application runs them, and plain git unrecorded. recorded() and plain()
// switch this process between the two without a file operation.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/random.h"
#include "process/process_probe.h"
#include "process/run_records.h"
#include "support/temp_dir.h"

namespace ravel::bench {

class RecordedGitRuns {
public:
    RecordedGitRuns() {
        pid_tracker::AppOwnerIdentity owner{
            uuid_v4(), {static_cast<std::uint32_t>(::getpid()), proc::birth_identity(::getpid()).value_or("")}};
        auto records = pid_tracker::RunRecords::create(pid_tracker::TrackerPaths::under(dir_ / "data"), owner,
                                                       pid_tracker::start_gate_beside_executable());
        if (!records || !(*records)->start_gate()) {
            std::fprintf(stderr, "git runs cannot be recorded: %s\n",
                         records ? "ravelthorn-run-gate is missing" : records.error().message().c_str());
            std::abort();
        }
        records_ = std::move(*records);
    }
    ~RecordedGitRuns() { plain(); }

    /// From now on git runs are recorded, through the start gate.
    void recorded() { pid_tracker::use_run_records(records_); }
    /// From now on git runs start as plain git.
    void plain() { pid_tracker::use_run_records(nullptr); }

private:
    test::TempDir dir_;
    std::shared_ptr<pid_tracker::RunRecords> records_;
};

/// The one of this process.
inline RecordedGitRuns& git_runs() {
    static RecordedGitRuns runs;
    return runs;
}

}  // namespace ravel::bench
