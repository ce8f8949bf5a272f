// What the probe tests share: a ledger double that records what the probes
// ask of it, and a temporary folder with the fake `claude` installed.
#pragma once

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/claude_code/cli_probe.h"
#include "fake_cli/fake_cli_support.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace ravel::agents::claude_code {

/// A ledger that records registrations and releases in memory.
class RecordingProbeLedger final : public ProbeLedger {
public:
    std::optional<std::string> register_error;
    std::optional<std::string> release_error;

    struct Call {
        std::string what;  ///< "register" or "release"
        std::uint32_t pid = 0;
        pid_tracker::OwnedProcessKind kind{};
    };

    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count(std::string const& what) {
        auto c = calls();
        return static_cast<std::size_t>(std::count_if(c.begin(), c.end(), [&](Call const& x) { return x.what == what; }));
    }

    std::expected<RegistrationPtr, std::string> register_process(std::uint32_t pid,
                                                                 pid_tracker::OwnedProcessKind kind) override {
        note({"register", pid, kind});
        if (register_error) return std::unexpected(*register_error);
        pid_tracker::PersistedProcessRecord record;
        record.record_id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + pid);
        record.child.pid = pid;
        record.kind = kind;
        return std::make_shared<pid_tracker::ProcessRegistration const>(record);
    }
    std::expected<RegistrationPtr, std::string> register_session_workspace(std::uint32_t pid,
                                                                           pid_tracker::OwnedProcessKind kind,
                                                                           std::string const&,
                                                                           std::filesystem::path const&) override {
        return register_process(pid, kind);
    }
    std::expected<std::unique_ptr<ShutdownPermit>, std::string> start_group_shutdown(
        pid_tracker::ProcessRegistration const&, std::chrono::milliseconds) override {
        return std::unexpected(std::string("no group shutdown for probes"));
    }
    std::expected<pid_tracker::ReleaseOutcome, std::string> complete_exit(
        pid_tracker::ProcessRegistration const& registration) override {
        note({"release", registration.pid(), registration.kind()});
        if (release_error) return std::unexpected(*release_error);
        return pid_tracker::ReleaseOutcome::Removed;
    }

private:
    void note(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<Call> calls_;
};

/// A temporary folder with the fake CLI at bin/claude, its records under
/// records/, and probes run against a recording ledger.
struct ProbeTest : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path claude = test::install_fake_claude(dir / "bin");
    std::filesystem::path records = dir / "records";
    std::shared_ptr<RecordingProbeLedger> ledger = std::make_shared<RecordingProbeLedger>();
    ProbeEnvironment env{ledger, {}};
    test::ScopedEnv vars;

    void SetUp() override { vars.set("FAKE_CLAUDE_RECORD", records.string()); }

    /// A shell script at dir/name with the given body.
    std::filesystem::path script(std::string const& name, std::string const& body) {
        auto path = dir / name;
        test::write_text(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    /// The runs of the fake so far.
    std::vector<test::FakeRun> runs() { return test::read_fake_runs(records); }

    /// True once every run of the fake has ended.
    bool all_runs_gone() {
        for (auto const& run : runs())
            if (::kill(run.pid, 0) == 0) return false;
        return true;
    }
};

}  // namespace ravel::agents::claude_code
