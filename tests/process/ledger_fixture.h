// Shared helpers of the ledger tests: a ledger in a temporary application
// data directory, real child processes, hand-made records and /proc checks.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/random.h"
#include "core/time_format.h"
#include "process/ledger_files.h"
#include "process/ownership_record.h"
#include "process/process_probe.h"
#include "process/subprocess.h"
#include "support/fd_lines.h"
#include "support/temp_dir.h"

namespace ravel::test {

using namespace std::chrono_literals;
namespace pt = pid_tracker;

/// Waits until pred holds or the deadline passes; the final answer.
inline bool wait_until(std::function<bool()> const& pred, std::chrono::milliseconds deadline = 5s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

/// True while a process with this pid runs (not a zombie).
inline bool process_alive(pid_t pid) {
    auto st = proc::read_stat(pid);
    return st && !st->zombie();
}

/// The identity a process has now (zombies included).
inline pt::OsProcessIdentity identity_of(pid_t pid) {
    auto birth = proc::birth_identity(pid);
    return {static_cast<std::uint32_t>(pid), birth.value_or("")};
}

/// A child started with sh -c script, leading its own group unless told not to.
inline Child start_shell(std::string const& script, bool own_group = true, Stdio out = Stdio::Null) {
    SpawnOptions o{.argv = {"/bin/sh", "-c", script}};
    o.out = out;
    o.err = Stdio::Null;
    o.new_process_group = own_group;
    auto child = spawn(o);
    if (!child) throw std::runtime_error("spawn failed: " + child.error().message());
    return std::move(*child);
}

/// Another process holding the claim file's lock, as another instance's
/// claim; killing the child ends the hold.
inline Child hold_claim_in_another_process(std::filesystem::path const& claim_file) {
    SpawnOptions o{.argv = {"/bin/sh", "-c", "exec 9>>\"$1\"; flock -x 9; echo held; exec sleep 100", "sh",
                            claim_file.string()}};
    o.out = Stdio::Pipe;
    o.err = Stdio::Null;
    o.new_process_group = true;
    auto child = spawn(o);
    if (!child) throw std::runtime_error("spawn failed: " + child.error().message());
    if (read_line(child->stdout_pipe().get(), 10s) != "held") throw std::runtime_error("the claim was not taken");
    return std::move(*child);
}

/// The identity of a process that existed and is gone (spawned, killed, reaped).
inline pt::OsProcessIdentity dead_identity() {
    Child c = start_shell("exec sleep 100");
    auto id = identity_of(c.pid());
    c.signal(SIGKILL);
    (void)c.wait();
    return id;
}

/// The names in the ledger's quarantine folder, sorted.
inline std::vector<std::string> quarantine_names(pt::TrackerPaths const& paths) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(paths.quarantine_dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

/// A ledger in a fresh application data directory; RAVELTHORN_APP_DATA_DIR
/// points at it while the test runs. The test process reaps orphans of the
/// processes it starts (it is a child subreaper).
struct LedgerTest : ::testing::Test {
    TempDir dir;
    pt::TrackerPaths paths = pt::TrackerPaths::under(dir / "data");

    void SetUp() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        ASSERT_TRUE(pt::ensure_layout(paths));
    }
    void TearDown() override {
        ::unsetenv("RAVELTHORN_APP_DATA_DIR");
        reap_exited();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    static void reap_exited() {
        int status;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
    }

    /// This process's ledger context.
    pt::TrackerContext context() {
        auto c = pt::TrackerContext::global();
        if (!c) throw std::runtime_error(c.error().message());
        return *c;
    }

    /// A record made by hand (not through registration) and written to disk.
    pt::PersistedProcessRecord make_record(pt::AppOwnerIdentity owner, pt::OsProcessIdentity child,
                                           pt::OwnedProcessKind kind,
                                           std::optional<std::string> session = std::nullopt,
                                           std::optional<std::string> workspace = std::nullopt) {
        pt::PersistedProcessRecord r;
        r.record_id = uuid_v4();
        r.owner = std::move(owner);
        r.child = std::move(child);
        r.kind = kind;
        r.session_id = std::move(session);
        r.workspace_path = std::move(workspace);
        r.registered_at = rfc3339_utc();
        return r;
    }
    pt::PersistedProcessRecord write_record(pt::PersistedProcessRecord r) {
        write_text(record_file(r.record_id), pt::record_file_text(r));
        return r;
    }
    std::filesystem::path record_file(std::string const& id) const { return paths.records_dir / (id + ".json"); }

    /// An owner identity of an instance that is gone.
    static pt::AppOwnerIdentity dead_owner() { return {uuid_v4(), dead_identity()}; }
    /// An owner identity of a live instance (the given process).
    static pt::AppOwnerIdentity live_owner(pid_t pid) { return {uuid_v4(), identity_of(pid)}; }
};

}  // namespace ravel::test
