// What a start reads back of an earlier run's records (the ownership
// ledger's records and the git run files) is no more trusted than any file.
// A record naming init (pid 1, whose group is every process) or the start
// itself is quarantined and nothing is signalled: such rows run inside a pid
// namespace of the test's own, where a signal that got through reaches only
// the namespace's processes. A run file naming a deadline of a day is not
// waited for, whether its lock is free or another process holds it.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app_info.h"
#include "core/process_marks.h"
#include "core/random.h"
#include "core/time_format.h"
#include "process/ownership_record.h"
#include "process/process_probe.h"
#include "process/run_records.h"
#include "process/subprocess.h"
#include "support/build_paths.h"
#include "support/fd_lines.h"
#include "support/harness.h"
#include "support/pid_namespace.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
namespace pt = pid_tracker;
using namespace std::chrono_literals;

// Generous for a loaded machine; a start that waits for what a record says
// waits a day, and one that signalled itself never gets ready.
constexpr auto kReadyDeadline = 60s;

// The start at the second place of a pid namespace of its own. The
// namespace's init is a shell leading its own session and group (so a
// signal to the group of 1 would reach every other process of the
// namespace), with a sentinel process beside it; the start's shell tells
// its pid and start time, waits for a line and becomes the start (same pid
// and start time), leading a session and group of its own too. Once the
// start has exited, init tells whether the sentinel still runs.
struct NamespacedStart {
    TempDir dir;
    pt::TrackerPaths paths = pt::TrackerPaths::under(dir / "data");
    std::optional<Harness> harness;
    std::uint64_t init_ticks = 0;
    std::uint32_t start_pid = 0;
    std::uint64_t start_ticks = 0;
    PidOrigin origin;  ///< what the namespace's pids and starts are counted in

    // Starts it up to the point where it waits for go(); false (with a
    // failure added) when it did not get there.
    bool launch(std::vector<std::string> const& unshare) {
        constexpr char const* kFields = "_ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _";  // fields 1 to 21 of stat
        write_text(dir / "init.sh",
                   fmt::format("sleep 1000 </dev/null >/dev/null 2>&1 &\n"
                               "sentinel=$!\n"
                               "read -r {0} ticks _ < /proc/1/stat\n"
                               "echo \"{{\\\"namespace\\\":{{\\\"initTicks\\\":$ticks}}}}\"\n"
                               "setsid /bin/sh \"$2\" \"$1\"\n"
                               "code=$?\n"
                               "sentinel_state=gone\n"
                               "if [ -r /proc/$sentinel/stat ] && read -r _ _ state _ < /proc/$sentinel/stat && "
                               "[ \"$state\" != Z ]; then sentinel_state=alive; fi\n"
                               "echo \"{{\\\"after\\\":{{\\\"code\\\":$code,\\\"sentinel\\\":\\\"$sentinel_state\\\"}}}}\"\n",
                               kFields));
        // It tells its namespaces too (the device and inode of each), which
        // what the start reads back is counted in.
        write_text(dir / "start.sh",
                   fmt::format("read -r {0} ticks _ < /proc/$$/stat\n"
                               "pid_space=$(stat -L -c '%d %i' /proc/$$/ns/pid)\n"
                               "time_space=$(stat -L -c '%d %i' /proc/$$/ns/time)\n"
                               "echo \"{{\\\"start\\\":{{\\\"pid\\\":$$,\\\"ticks\\\":$ticks,"
                               "\\\"pidSpace\\\":\\\"$pid_space\\\",\\\"timeSpace\\\":\\\"$time_space\\\"}}}}\"\n"
                               "read -r _\n"
                               "exec \"$1\"\n",
                               kFields));
        std::string line = "#!/bin/sh\nexec";
        for (auto const& word : unshare) line += " '" + word + "'";
        line += fmt::format(" -- setsid /bin/sh '{}' '{}' '{}'\n", (dir / "init.sh").string(),
                            build_program("ravelthorn-headless").string(), (dir / "start.sh").string());
        write_text(dir / "namespaced-start", line);
        fs::permissions(dir / "namespaced-start", fs::perms::owner_all);
        // A temporary folder of its own: the start sweeps the temporaries
        // whose maker is gone, and from inside the namespace no process of
        // the tests running beside it can be seen.
        fs::create_directories(dir / "tmp");
        harness.emplace(Harness::Options{.data_dir = dir / "data",
                                         .home = dir / "home",
                                         .env = {{"RAVELTHORN_HOME", (dir / "rh").string()},
                                                 {"TMPDIR", (dir / "tmp").string()}},
                                         .wait_ready = false,
                                         .executable = dir / "namespaced-start"});
        auto ns = harness->wait_for([](Json const& j) { return j.contains("namespace"); }, kReadyDeadline);
        auto start = harness->wait_for([](Json const& j) { return j.contains("start"); }, kReadyDeadline);
        if (!ns || !start) {
            ADD_FAILURE() << "the namespace did not come up: " << harness->stderr_text();
            return false;
        }
        init_ticks = (*ns)["namespace"]["initTicks"].get<std::uint64_t>();
        start_pid = (*start)["start"]["pid"].get<std::uint32_t>();
        start_ticks = (*start)["start"]["ticks"].get<std::uint64_t>();
        auto digest = [&](char const* key, auto of) {
            std::uint64_t device = 0, inode = 0;
            std::string const text = (*start)["start"][key].get<std::string>();
            return std::sscanf(text.c_str(), "%lu %lu", &device, &inode) == 2 ? of(device, inode) : std::string();
        };
        origin = {own_pid_origin().machine, own_pid_origin().boot, digest("pidSpace", pid_space_digest),
                  digest("timeSpace", time_space_digest)};
        if (origin.pid_space.empty() || origin.time_space.empty()) {
            ADD_FAILURE() << "the namespace's namespaces were not told: " << start->dump();
            return false;
        }
        return true;
    }
    // A process of the namespace as the start names it.
    pt::OsProcessIdentity in_namespace(std::uint32_t pid, std::uint64_t ticks) const {
        return {pid, fmt::format("proc-linux-start:{}:{}:{}", proc::boot_id(), ticks, origin.text())};
    }
    pt::OsProcessIdentity init() const { return in_namespace(1, init_ticks); }
    pt::OsProcessIdentity start() const { return in_namespace(start_pid, start_ticks); }
    // An instance gone before the start, no younger than the namespace's
    // init (so nothing it records was born before it).
    pt::AppOwnerIdentity gone_owner() const { return {uuid_v4(), in_namespace(30000, init_ticks)}; }
    void go() { harness->send_line("go"); }
    std::string log() const {
        return read_text(dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log");
    }
};

bool has_name_starting(fs::path const& folder, std::string_view prefix) {
    if (!fs::is_directory(folder)) return false;
    for (auto const& name : names_in(folder))
        if (name.starts_with(prefix)) return true;
    return false;
}

TEST(UntrustedRecordsAtStart, ARecordNamingInitOrTheStartItselfIsQuarantinedAndNothingIsSignalled) {
    auto unshare = pid_namespace_launcher();
    if (!unshare) GTEST_SKIP() << "no pid namespace can be made here: " << unshare.error();
    enum class Record { Run, Ledger };
    enum class Target { Init, Start };
    struct Case {
        char const* name;
        Record record;
        Target target;
    } const cases[] = {
        {"a run file's slot naming pid 1", Record::Run, Target::Init},
        {"a run file's slot naming the start", Record::Run, Target::Start},
        {"the ledger's record of a group led by pid 1", Record::Ledger, Target::Init},
        {"the ledger's record of a group led by the start", Record::Ledger, Target::Start},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        NamespacedStart ns;
        ASSERT_TRUE(ns.launch(*unshare));
        auto const target = c.target == Target::Init ? ns.init() : ns.start();
        std::string const reason = c.target == Target::Init
                                       ? "pid 1 names no child process; nothing was signalled"
                                       : fmt::format("pid {} is this process; nothing was signalled", ns.start_pid);
        fs::path file;
        if (c.record == Record::Run) {
            auto records = pt::RunRecords::create(ns.paths, ns.gone_owner(), std::nullopt);
            ASSERT_TRUE(records) << records.error().message();
            auto run = (*records)->record({target, pt::boot_clock_ns(), 1s});
            ASSERT_TRUE(run) << run.error().message();
            run->keep();
            file = (*records)->file();
        } else {
            pt::PersistedProcessRecord const record{2,
                                                    uuid_v4(),
                                                    ns.gone_owner(),
                                                    target,
                                                    pt::OwnedProcessKind::IntegratedTerminalGroup,
                                                    std::nullopt,
                                                    std::nullopt,
                                                    rfc3339_utc()};
            file = ns.paths.records_dir / (record.record_id + ".json");
            write_text(file, pt::record_file_text(record));
        }
        ns.go();

        auto const first = ns.harness->wait_for([](Json const& j) { return j.contains("ready") || j.contains("after"); },
                                                kReadyDeadline);
        if (!first || !first->contains("ready")) {
            ADD_FAILURE() << "the start never got ready: " << (first ? first->dump() : "") << "\n"
                          << ns.harness->stderr_text();
            continue;
        }
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(has_name_starting(ns.paths.quarantine_dir,
                                      c.record == Record::Run ? "invalid-git-runs-" : "invalid-record-"));
        EXPECT_EQ(ns.harness->close_and_wait(), 0);
        if (c.record == Record::Run)
            EXPECT_NE(ns.harness->stderr_text().find("are refused: " + reason), std::string::npos)
                << ns.harness->stderr_text();
        else
            EXPECT_NE(ns.log().find(reason), std::string::npos) << ns.log();
        auto const after = ns.harness->wait_for([](Json const& j) { return j.contains("after"); }, kReadyDeadline);
        ASSERT_TRUE(after) << ns.harness->stderr_text();
        EXPECT_EQ((*after)["after"]["code"], 0) << after->dump();
        EXPECT_EQ((*after)["after"]["sentinel"], "alive") << "a signal reached every process of the namespace";
    }
}

TEST(UntrustedRecordsAtStart, ARunFileNamingADayLongDeadlineIsNotWaitedFor) {
    struct Case {
        char const* name;
        bool held;  // another process holds the file's lock
        char const* told;
    } const cases[] = {
        {"its lock is free", false, "longer than any run is given"},
        {"another process holds its lock", true, "another process holds them"},
    };
    auto sleeper = [](bool own_group) {
        auto child = spawn(SpawnOptions{.argv = {"sleep", "1000"}, .out = Stdio::Null, .err = Stdio::Null,
                                        .new_process_group = own_group});
        if (!child) throw std::runtime_error(child.error().message());
        return std::move(*child);
    };
    auto identity_of = [](Child const& c) {
        return pt::OsProcessIdentity{static_cast<std::uint32_t>(c.pid()), proc::birth_identity(c.pid()).value_or("")};
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto const paths = pt::TrackerPaths::under(dir / "data");
        Child gone = sleeper(false);
        pt::AppOwnerIdentity const owner{uuid_v4(), identity_of(gone)};
        gone.signal(SIGKILL);
        (void)gone.wait();
        // The run's git, still running: a start that trusts the file waits
        // a day for it.
        Child git = sleeper(true);
        fs::path file;
        {
            auto records = pt::RunRecords::create(paths, owner, std::nullopt);
            ASSERT_TRUE(records) << records.error().message();
            auto run = (*records)->record({identity_of(git), pt::boot_clock_ns(), 24h});
            ASSERT_TRUE(run) << run.error().message();
            run->keep();
            file = (*records)->file();
        }
        std::optional<Child> holder;
        if (c.held) {
            auto held = spawn(SpawnOptions{
                .argv = {"/bin/sh", "-c", "exec 9>>\"$1\"; flock -x 9; echo held; exec sleep 1000", "sh", file.string()},
                .out = Stdio::Pipe,
                .err = Stdio::Null});
            ASSERT_TRUE(held) << held.error().message();
            holder.emplace(std::move(*held));
            ASSERT_EQ(read_line(holder->stdout_pipe().get(), kReadyDeadline), "held");
        }

        Harness h({.data_dir = dir / "data",
                   .home = dir / "home",
                   .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}},
                   .wait_ready = false});
        EXPECT_TRUE(h.wait_for([](Json const& j) { return j.contains("ready"); }, kReadyDeadline))
            << "the start waited for the run: " << h.stderr_text();
        EXPECT_EQ(h.stderr_text().find("Waiting up to"), std::string::npos) << h.stderr_text();
        EXPECT_NE(h.stderr_text().find(c.told), std::string::npos) << h.stderr_text();
        EXPECT_EQ(fs::exists(file), c.held);
        EXPECT_EQ(has_name_starting(paths.quarantine_dir, "invalid-git-runs-"), !c.held);
        auto st = git.try_wait();
        ASSERT_TRUE(st);
        EXPECT_FALSE(*st) << "the run's git was signalled";
        EXPECT_EQ(h.close_and_wait(), 0);
        for (Child* child : {&git, holder ? &*holder : nullptr}) {
            if (!child) continue;
            child->signal(SIGKILL);
            (void)child->wait();
        }
    }
}

}  // namespace
}  // namespace ravel::test
